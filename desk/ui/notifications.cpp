/*
 * Shows chat notifications through the desktop's service on the session bus, with the tray balloon
 * as second choice and a line on standard output as the last. show() puts a note in a single slot,
 * and send_next() takes it out when no call is under way. The end of each call runs send_next()
 * again, so a note that came meanwhile follows. Before the first note goes, the service's signals
 * are subscribed to and its capabilities asked. The id the service returns is kept, to replace
 * that notification later and to recognise its clicks.
 */
#include "desk/ui/notifications.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QWidget>

#include <iostream>

#include "assets/asset_path.h"

namespace desk {

namespace {

constexpr int display_ms = 3000;
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");

QDBusMessage call_of(const QString& method) { return QDBusMessage::createMethodCall(service, path, service, method); }

void report_failure(const QString& error) {
    std::cout << "[NOTIFY ERROR] " << error.toStdString() << std::endl;
}

}  // namespace

bool should_notify(const QWidget& root) {
    constexpr Qt::WindowStates not_normal = Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen;
    // A maximised or full-screen window does not count as shown normally, so the answer for it is
    // true even with the focus.
    bool shown_normally = root.isVisible() && !(root.windowState() & not_normal);
    return !(shown_normally && QApplication::focusWidget() != nullptr);
}

QString notification_body(const QString& text, bool service_renders_markup) {
    if (!service_renders_markup) return text;
    // The markup is a small XML subset: these three are all it reads as tags or entities.
    QString out;
    out.reserve(text.size());
    // One pass over the source, so an ampersand just written is not escaped again: "a<b&" becomes
    // "a&lt;b&amp;".
    for (QChar c : text) {
        if (c == QLatin1Char('&')) out += QStringLiteral("&amp;");
        else if (c == QLatin1Char('<')) out += QStringLiteral("&lt;");
        else if (c == QLatin1Char('>')) out += QStringLiteral("&gt;");
        else out += c;
    }
    return out;
}

Notifier::Notifier(std::function<QSystemTrayIcon*()> tray, std::function<void(const std::string&)> opened)
    : tray_(std::move(tray)), opened_(std::move(opened)) {}

void Notifier::show(const QString& title, const QString& message, const std::string& reply_to) {
    // Overwrites a note still waiting: if 2 and 3 come while 1 is being sent, only 3 follows.
    waiting_ = Note{QStringLiteral("Quorvo - ") + title, message, reply_to};
    send_next();
}

void Notifier::send_next() {
    if (busy_ || !waiting_) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // Taken out of the slot first, so the same note is not shown again by the next call.
        Note note = *std::exchange(waiting_, std::nullopt);
        fall_back(note, bus.lastError().message());
        return;
    }
    // Subscribed before the first Notify, so an early click or close is not missed. Tried again
    // with the next note unless both connections succeed.
    if (!listening_) {
        listening_ = bus.connect(service, path, service, QStringLiteral("NotificationClosed"), this,
                                 SLOT(closed(uint, uint))) &&
                     bus.connect(service, path, service, QStringLiteral("ActionInvoked"), this,
                                 SLOT(invoked(uint, QString)));
    }
    // The note stays in waiting_ while the question is out; the handler of the answer sends it on.
    if (!capabilities_known_) {
        ask_capabilities();
        return;
    }
    Note note = *std::exchange(waiting_, std::nullopt);
    notify(note);
}

void Notifier::ask_capabilities() {
    busy_ = true;
    // Owned by this, so if the notifier goes first the watcher goes too and its handler never
    // runs.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call_of(QStringLiteral("GetCapabilities"))), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        // Deletion waits for the event loop, so the reply can still be read below.
        watcher->deleteLater();
        QDBusPendingReply<QStringList> reply = *watcher;
        // No answer: the Notify that follows fails too and takes the fallback.
        markup_ = !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
        // After an error it stays unknown, and the next note asks again.
        capabilities_known_ = !reply.isError();
        if (reply.isError() && waiting_) {
            // Sent directly: send_next() would see the capabilities still unknown and ask again
            // instead of reaching the fallback.
            Note note = *std::exchange(waiting_, std::nullopt);
            busy_ = false;
            notify(note);
            return;
        }
        busy_ = false;
        send_next();
    });
}

void Notifier::notify(const Note& note) {
    busy_ = true;
    QDBusMessage call = call_of(QStringLiteral("Notify"));
    // The default action is a click on the notification; the hints let the
    // desktop group it with the program's own entry, as a received message.
    const QStringList actions{QStringLiteral("default"), QStringLiteral("Apri la Chat")};
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("quorvo-desk")},
                            {QStringLiteral("category"), QStringLiteral("im.received")}};
    // The order and types of the arguments are those of the service's Notify method. on_screen_ is
    // the id to replace, where 0 asks for a new notification.
    call << QStringLiteral("Quorvo Client") << on_screen_
         << QDir::current().absoluteFilePath(assets::asset_path(QStringLiteral("icona_notifica.ico"))) << note.title
         << notification_body(note.message, markup_) << actions << hints << display_ms;
    // Asynchronous, so a slow or stuck service never freezes the window.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    // The note is copied into the handler, which needs its text for the fallback and its reply_to
    // for a later click.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, note] {
        watcher->deleteLater();
        QDBusPendingReply<uint> reply = *watcher;
        // Cleared before send_next(), which returns at once while it is set.
        busy_ = false;
        if (reply.isError()) {
            fall_back(note, reply.error().message());
        } else {
            on_screen_ = reply.value();
            on_screen_reply_to_ = note.reply_to;
        }
        send_next();
    });
}

void Notifier::closed(uint id, uint) {
    // The service may signal about other programs' notifications too; only our own id counts.
    if (id == on_screen_) on_screen_ = 0;
}

void Notifier::invoked(uint id, const QString& action) {
    if (id != on_screen_ || action != QStringLiteral("default") || !opened_) return;
    opened_(on_screen_reply_to_);
}

void Notifier::fall_back(const Note& note, const QString& error) {
    QSystemTrayIcon* tray = tray_ ? tray_() : nullptr;
    if (!tray || !QSystemTrayIcon::isSystemTrayAvailable() || !QSystemTrayIcon::supportsMessages()) {
        report_failure(error);
        return;
    }
    balloon_reply_to_ = note.reply_to;
    // Connected once, as a second connection would open the chat twice for each click. The click
    // carries no data, so the handler reads the latest balloon_reply_to_.
    if (!std::exchange(balloon_heard_, true))
        connect(tray, &QSystemTrayIcon::messageClicked, this, [this] {
            if (opened_) opened_(balloon_reply_to_);
        });
    // The balloon is one: a new message replaces the one shown.
    tray->showMessage(note.title, note.message, QIcon(assets::asset_path(QStringLiteral("icona_notifica.ico"))), display_ms);
}

}  // namespace desk
