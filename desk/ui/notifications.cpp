#include "desk/ui/notifications.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QIcon>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <iostream>

#include "assets/asset_path.h"

namespace desk {

namespace {

constexpr int display_ms = 3000;

void report_failure(const QString& error) {
    std::cout << "[NOTIFY ERROR] " << error.toStdString() << std::endl;
}

void show_balloon(QSystemTrayIcon* tray, const QString& title, const QString& message, const QString& error) {
    if (!tray || !QSystemTrayIcon::isSystemTrayAvailable() || !QSystemTrayIcon::supportsMessages()) {
        report_failure(error);
        return;
    }
    tray->showMessage(title, message, QIcon(assets::asset_path(QStringLiteral("icona_notifica.ico"))), display_ms);
}

}  // namespace

bool should_notify(const QWidget& root) {
    constexpr Qt::WindowStates not_normal = Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen;
    bool shown_normally = root.isVisible() && !(root.windowState() & not_normal);
    return !(shown_normally && QApplication::focusWidget() != nullptr);
}

void show_notification(QSystemTrayIcon* tray, const QString& title, const QString& message) {
    const QString full_title = QStringLiteral("Quorvo - ") + title;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        show_balloon(tray, full_title, message, bus.lastError().message());
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    call << QStringLiteral("Quorvo Client") << 0u << QDir::current().absoluteFilePath(assets::asset_path(QStringLiteral("icona_notifica.ico")))
         << full_title << message << QStringList() << QVariantMap() << display_ms;
    // Asynchronous, so a slow or stuck service never freezes the window.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), qApp);
    QPointer<QSystemTrayIcon> guarded(tray);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, guarded, full_title, message] {
                         watcher->deleteLater();
                         if (watcher->isError()) show_balloon(guarded.data(), full_title, message, watcher->error().message());
                     });
}

}  // namespace desk
