#pragma once
// Desktop notifications for messages from others while the window is not in front.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QSystemTrayIcon;
class QWidget;

namespace desk {

// False only while the window is shown normally and one of the program's
// widgets has the keyboard focus.
bool should_notify(const QWidget& root);

// Text for a notification body: as it is, or with markup characters escaped
// when the service renders markup in bodies.
QString notification_body(const QString& text, bool service_renders_markup);

// Shows notifications through the desktop's notification service; without
// one, the tray's own balloon; when both fail, "[NOTIFY ERROR] {error}" on
// standard output. UI thread. Never waits for the service: one call at a
// time is under way, and of the notifications that come meanwhile only the
// newest is shown next. A notification still on screen is replaced by the
// next one instead of stacking. The service's capabilities are asked once.
class Notifier : public QObject {
    Q_OBJECT
public:
    // tray: the balloon's icon; may give null. opened: the user opened the
    // notification (its default action), with the reply_to it was shown with.
    Notifier(std::function<QSystemTrayIcon*()> tray, std::function<void(const std::string& reply_to)> opened);
    // reply_to: the private sender the window selects when the notification is opened.
    void show(const QString& title, const QString& message, const std::string& reply_to = {});

private slots:
    void closed(uint id, uint reason);
    void invoked(uint id, const QString& action);

private:
    struct Note {
        QString title, message;
        std::string reply_to;
    };
    void send_next();
    void ask_capabilities();
    void notify(const Note& note);
    void fall_back(const Note& note, const QString& error);

    std::function<QSystemTrayIcon*()> tray_;
    std::function<void(const std::string&)> opened_;
    std::string on_screen_reply_to_;  // of the notification on screen
    std::string balloon_reply_to_;    // of the tray's balloon shown last
    bool balloon_heard_ = false;      // its clicks open the chat too
    bool busy_ = false;           // a call to the service is under way
    bool capabilities_known_ = false;
    bool markup_ = false;         // the service renders body markup
    bool listening_ = false;      // to NotificationClosed
    uint on_screen_ = 0;          // the id of our notification still shown, 0 for none
    std::optional<Note> waiting_;
};

}  // namespace desk
