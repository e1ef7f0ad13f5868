#pragma once
// The tray icon "Quorvo" with its two-item menu. Lives on the UI thread.

#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>


class QMenu;

namespace desk {

// The exit item's label, following the connection.
QString get_exit_text(bool connected);

class Tray {
public:
    // open: "Apri la Chat"; exit: runs after the icon has left the tray;
    // activate: a click on the icon itself.
    Tray(std::function<void()> open, std::function<void()> exit, std::function<void()> activate);
    ~Tray();

    // Shows the icon in its connected look with the title "Quorvo".
    void start_tray();
    // Image, title and menu follow the connection; before start_tray only
    // noted for the menu it builds.
    void update_tray_icon(bool connected);
    // The exit item: the icon leaves the tray, then the program ends.
    void on_exit();
    // Messages not read yet: a mark on the image and the count in the tooltip; 0 clears them.
    void show_unread(int count);
    // An icon that sits in a tray the desktop has: the window may hide there.
    bool shown_in_tray() const;

    QSystemTrayIcon* icon() const { return icon_.get(); }
    QMenu* menu() const { return menu_.get(); }

private:
    void build_menu();
    void show_look();

    bool connected_ = false;
    bool updated_ = false;  // the title follows the connection once told of it
    int unread_ = 0;
    std::function<void()> open_;
    std::function<void()> exit_;
    std::function<void()> activate_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace desk
