#include "desk/ui/tray.h"

#include <QMenu>
#include <QPixmap>

#include "desk/ui/tray_image.h"

namespace desk {

namespace {
QIcon icon_of(bool connected) { return QIcon(QPixmap::fromImage(create_icon(connected))); }
}  // namespace

QString get_exit_text(bool connected) {
    return connected ? QStringLiteral("Disconnetti e chiudi") : QStringLiteral("Chiudi");
}

Tray::Tray(std::function<void()> open, std::function<void()> exit)
    : open_(std::move(open)), exit_(std::move(exit)) {}

Tray::~Tray() = default;

void Tray::build_menu() {
    menu_->clear();
    menu_->addAction(QStringLiteral("Apri la Chat"), [this] { open_(); });
    menu_->addAction(get_exit_text(connected_), [this] { on_exit(); });
}

void Tray::start_tray() {
    menu_ = std::make_unique<QMenu>();
    build_menu();
    icon_ = std::make_unique<QSystemTrayIcon>(icon_of(true));
    icon_->setObjectName(QStringLiteral("Quorvo"));
    icon_->setToolTip(QStringLiteral("Quorvo"));
    icon_->setContextMenu(menu_.get());
    icon_->show();
}

void Tray::update_tray_icon(bool connected) {
    connected_ = connected;
    if (!icon_) return;
    icon_->setIcon(icon_of(connected));
    icon_->setToolTip(connected ? QStringLiteral("Quorvo (Connesso)") : QStringLiteral("Quorvo (Disconnesso)"));
    build_menu();
}

void Tray::on_exit() {
    if (icon_) icon_->hide();
    exit_();
}

}  // namespace desk
