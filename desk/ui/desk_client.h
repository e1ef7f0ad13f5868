#pragma once
// The client as a desktop program: its window, tray icon and beacon listener,
// and the DeskUi through which the core reaches them.

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <mutex>
#include <variant>
#include <vector>

#include "desk/core/desk_ui.h"
#include "desk/core/session.h"
#include "desk/ui/notifications.h"
#include "desk/ui/tray.h"
#include "desk/ui/window.h"

namespace desk {

class DeskClient : public DeskUi {
public:
    // Builds and shows the window, and the session it shows. UI thread.
    DeskClient();
    ~DeskClient() override;
    DeskClient(const DeskClient&) = delete;
    DeskClient& operator=(const DeskClient&) = delete;

    // The rest of start-up, in its order.
    void start_beacon_listener();
    void start_tray();
    void schedule_auto_connect();

    // Null once the window has been destroyed.
    ChatWindow* window() const { return root_.data(); }
    Tray& tray() { return tray_; }
    Session& session() { return session_; }

    // Any thread: back on screen, in front, with the focus.
    void show_window();
    // A click on the tray icon: hides the window when it is in front, else shows it.
    void toggle_window();
    // Any thread: the window goes, and with it the program.
    void destroy_window();

    // DeskUi
    void log(ChatLine line) override;
    void focus_input() override;
    void notify(const std::string& title, const std::string& message, const std::string& reply_to) override;
    // Shown whether or not the window is in front.
    void warn(const std::string& title, const std::string& message) override;
    void show_users(std::vector<proto::UserEntry> users) override;
    void connection_changed(Link link) override;
    void post(std::function<void()> work, int delay_ms = 0) override;

    // Work from other threads waits at most this long after the last batch,
    // so a flood costs the UI thread one wake a frame.
    static constexpr int batch_ms = 16;

private:
    // A chat line, a notification, or any other work for the UI thread; kept
    // in posting order, except that a notification does not wait for the
    // lines before it in the same batch (a flood of messages alternates the two).
    struct Note {
        QString title, message;
        std::string reply_to;
    };
    using Pending = std::variant<LookedLine, Note, std::function<void()>>;
    void enqueue(Pending item);
    void flush_soon();
    void flush();
    void count_unread();
    void clear_unread();
    void open_from_notification(const std::string& reply_to);

    // Outlives the window, so work posted after the window has gone finds
    // a receiver and is dropped by the check on root_.
    QObject poster_;
    QPointer<ChatWindow> root_;
    Tray tray_;
    Notifier notifier_;

    std::mutex pending_lock_;  // guards the two below; held for the queue only
    std::vector<Pending> pending_;
    bool flush_posted_ = false;
    QElapsedTimer last_flush_;  // UI thread
    int unread_ = 0;            // others' messages while the window was not in front; UI thread

    // Last: its network thread, which posts to all of the above, ends first.
    Session session_{*this};
};

}  // namespace desk
