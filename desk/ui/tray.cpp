/*
 * Mirrors the connection state and the unread count in a system tray icon, its tooltip and its
 * menu. Both values may come before start_tray creates the icon; they are then stored and used
 * when it draws. Menu choices and icon clicks leave through the three callbacks handed to the
 * constructor.
 */
#include "desk/ui/tray.h"

#include <QMenu>
#include <QPixmap>

#include "desk/ui/tray_image.h"

namespace desk {

QString get_exit_text(bool connected) {
    return connected ? QStringLiteral("Disconnetti e chiudi") : QStringLiteral("Chiudi");
}

Tray::Tray(std::function<void()> open, std::function<void()> exit, std::function<void()> activate)
    : open_(std::move(open)), exit_(std::move(exit)), activate_(std::move(activate)) {}

Tray::~Tray() = default;

void Tray::build_menu() {
    // Clearing deletes the actions the menu owns, so a rebuild replaces the two items instead of
    // adding two more.
    menu_->clear();
    menu_->addAction(QStringLiteral("Apri la Chat"), [this] { open_(); });
    menu_->addAction(get_exit_text(connected_), [this] { on_exit(); });
}

// Image and tooltip from the connection and the messages not read yet.
void Tray::show_look() {
    // Until a started tray has had its first update, updated_ is false and the cross is left out
    // even while connected_ is false.
    QImage img = create_icon(connected_ || !updated_);
    if (unread_ > 0) img = with_unread_mark(std::move(img));
    icon_->setIcon(QIcon(QPixmap::fromImage(img)));
    QString title = !updated_    ? QStringLiteral("Quorvo")
                    : connected_ ? QStringLiteral("Quorvo (Connesso)")
                                 : QStringLiteral("Quorvo (Disconnesso)");
    if (unread_ == 1) title += QStringLiteral(" - 1 messaggio non letto");
    if (unread_ > 1) title += QStringLiteral(" - %1 messaggi non letti").arg(unread_);
    icon_->setToolTip(title);
}

void Tray::start_tray() {
    menu_ = std::make_unique<QMenu>();
    build_menu();
    icon_ = std::make_unique<QSystemTrayIcon>();
    icon_->setObjectName(QStringLiteral("Quorvo"));
    show_look();
    icon_->setContextMenu(menu_.get());
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(), [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger) activate_();
    });
    icon_->show();
}

void Tray::update_tray_icon(bool connected) {
    connected_ = connected;
    // Returning before updated_ is set keeps the plain title for start_tray.
    if (!icon_) return;
    updated_ = true;
    show_look();
    build_menu();
}

void Tray::show_unread(int count) {
    unread_ = count;
    if (icon_) show_look();
}

bool Tray::shown_in_tray() const {
    return icon_ && icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void Tray::on_exit() {
    if (icon_) icon_->hide();
    exit_();
}

}  // namespace desk
