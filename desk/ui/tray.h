#pragma once
// The tray icon "Quorvo" with its two-item menu. Lives on the UI thread.

#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

#include "desk/core/state.h"

class QMenu;

namespace desk {

// The exit item's label, following `connected`.
QString get_exit_text(const DeskState& state);

class Tray {
public:
    // open: "Apri la Chat"; exit: runs after the icon has left the tray.
    Tray(const DeskState& state, std::function<void()> open, std::function<void()> exit);
    ~Tray();

    // Shows the icon in its connected look with the title "Quorvo".
    void start_tray();
    // Image, title and menu follow `connected`; nothing before start_tray.
    void update_tray_icon();
    // The exit item: the icon leaves the tray, then the program ends.
    void on_exit();

    QSystemTrayIcon* icon() const { return icon_.get(); }
    QMenu* menu() const { return menu_.get(); }

private:
    void build_menu();

    const DeskState& state_;
    std::function<void()> open_;
    std::function<void()> exit_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace desk
