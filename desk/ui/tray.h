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
    // open: "Apri la Chat"; exit: runs after the icon has left the tray.
    Tray(std::function<void()> open, std::function<void()> exit);
    ~Tray();

    // Shows the icon in its connected look with the title "Quorvo".
    void start_tray();
    // Image, title and menu follow the connection; before start_tray only
    // noted for the menu it builds.
    void update_tray_icon(bool connected);
    // The exit item: the icon leaves the tray, then the program ends.
    void on_exit();

    QSystemTrayIcon* icon() const { return icon_.get(); }
    QMenu* menu() const { return menu_.get(); }

private:
    void build_menu();

    bool connected_ = false;
    std::function<void()> open_;
    std::function<void()> exit_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace desk
