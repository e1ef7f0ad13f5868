/*
 * Joins the chat window, the tray icon, the notifier and the session into one client. Window
 * events call straight into the session, while what the session reports goes into a locked queue
 * that the UI thread empties in batches. Within a batch, chat lines are gathered and appended
 * together, notifications are handled as they are met, and other work runs in posting order after
 * the lines before it. The window can go before this object does, so work that finds root_ null is
 * dropped.
 */
#include "desk/ui/desk_client.h"

#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include "desk/core/kept_address.h"


namespace desk {

namespace {
// Counted from when the event loop picks the request up, so no connection is tried before the loop
// runs.
constexpr int auto_connect_delay_ms = 100;
}

// The session is built before this body runs, so the window's hooks may call it as soon as they
// are set.
DeskClient::DeskClient()
    : root_(new ChatWindow()),
      tray_([this] { show_window(); }, [this] { destroy_window(); }, [this] { toggle_window(); }),
      notifier_([this] { return tray_.icon(); }, [this](const std::string& reply_to) { open_from_notification(reply_to); }) {
    // Closing deletes the window, which turns root_ null; the checks on root_ in this class rely
    // on that.
    root_->setAttribute(Qt::WA_DeleteOnClose);
    // Where the last connection worked, unless it was never made.
    if (auto typed = kept_address()) root_->show_typed_address(*typed);
    // The hooks hold this. The destructor deletes the window while the session and tray still
    // exist, so no hook outlives what it calls.
    root_->on_toggle = [this](const std::string& typed) { session_.toggle(typed); };
    root_->on_send = [this](const std::string& text, const Addressee& to) { return session_.send(text, to); };
    root_->on_close_connection = [this] { session_.close_client(); };
    root_->relay_fingerprint = [this] { return session_.trusted_fingerprint(); };
    root_->on_forget_relay = [this] { return session_.forget_relay(); };
    root_->on_front = [this] { clear_unread(); };
    // Asked afresh at each call, since the tray is started only after the window is shown.
    root_->can_hide = [this] { return tray_.shown_in_tray(); };
    root_->show();
}

DeskClient::~DeskClient() {
    // The network thread goes first: it posts to this.
    session_.stop();
    delete root_.data();
}

void DeskClient::start_beacon_listener() { session_.start_beacon_listener(); }

void DeskClient::start_tray() { tray_.start_tray(); }

void DeskClient::schedule_auto_connect() {
    // The address is read when the timer fires, so what is typed during the delay counts.
    post([this] { session_.auto_connect(root_->typed_address()); }, auto_connect_delay_ms);
}

void DeskClient::show_window() {
    post([this] { root_->bring_to_front(); });
}

void DeskClient::toggle_window() {
    // Acts at once instead of through the queue, so it belongs on the UI thread.
    if (!root_) return;
    if (root_->in_front()) {
        root_->hide_window();
        return;
    }
    root_->bring_to_front();
    // After a click in the tray the toolkit may see the window get the
    // system's focus without making it the active one: keys would go nowhere.
    QTimer::singleShot(200, root_.data(), [w = root_.data()] {
        // The timer is tied to the window, so w is still alive whenever this runs.
        if (QGuiApplication::focusWindow() == w->windowHandle() && !w->isActiveWindow()) QApplication::setActiveWindow(w);
    });
}

// The reply goes where the message came from: its sender is selected.
void DeskClient::open_from_notification(const std::string& reply_to) {
    if (!root_) return;
    root_->bring_to_front();
    root_->focus_entry();
    // Empty for a public message, which leaves the selection as it was.
    if (!reply_to.empty()) root_->select_user(reply_to);
}

void DeskClient::count_unread() {
    // The caller has already checked root_, which is used here without a test.
    ++unread_;
    root_->show_unread(unread_);
    tray_.show_unread(unread_);
}

void DeskClient::clear_unread() {
    if (unread_ == 0) return;
    unread_ = 0;
    if (root_) root_->show_unread(0);
    tray_.show_unread(0);
}

void DeskClient::destroy_window() {
    // Queued, so the window is not deleted in the middle of the tray's own callback. A second
    // request finds root_ null and is dropped.
    post([this] { delete root_.data(); });
}

void DeskClient::post(std::function<void()> work, int delay_ms) {
    // Work without a delay keeps its place among the chat lines; delayed work goes round the queue
    // and has no order against it.
    if (delay_ms <= 0) {
        enqueue(std::move(work));
        return;
    }
    QMetaObject::invokeMethod(
        &poster_,
        [this, work = std::move(work), delay_ms] {
            // Timed on the window: if it goes first, the work goes with it.
            if (root_) QTimer::singleShot(delay_ms, root_.data(), work);
        },
        Qt::QueuedConnection);
}

void DeskClient::enqueue(Pending item) {
    bool first;
    {
        std::lock_guard lock(pending_lock_);
        pending_.push_back(std::move(item));
        // Only the first item after a flush finds the flag false and wakes the UI thread; later
        // ones just join the queue.
        first = !std::exchange(flush_posted_, true);
    }
    if (first) QMetaObject::invokeMethod(&poster_, [this] { flush_soon(); }, Qt::QueuedConnection);
}

// At most one batch a frame: a flood of lines is laid out and painted a frame at a time.
void DeskClient::flush_soon() {
    // A batch begun 5 ms ago gives a wait of 11 ms; one begun 40 ms ago gives -24, so the flush
    // runs at once. Before the first batch the timer is not valid and the wait is 0.
    qint64 wait = last_flush_.isValid() ? batch_ms - last_flush_.elapsed() : 0;
    if (wait > 0)
        QTimer::singleShot(int(wait), &poster_, [this] { flush(); });
    else
        flush();
}

void DeskClient::flush() {
    std::vector<Pending> work;
    {
        std::lock_guard lock(pending_lock_);
        work.swap(pending_);
        // Reset under the same lock as the swap: an item is either in this batch or its enqueue()
        // posts a new wake. Apart, an item could be left with nobody to flush it.
        flush_posted_ = false;
    }
    last_flush_.start();
    std::vector<LookedLine> lines;
    // Lines A and B, a user list, then C become an append of A and B, the list, and an append of
    // C. The window is checked each time, as work in the batch may have deleted it.
    auto show_lines = [&] {
        if (lines.empty() || !root_) return;
        root_->append_lines(std::move(lines));
        root_->focus_entry();
        lines.clear();
    };
    for (auto& item : work) {
        if (auto* line = std::get_if<LookedLine>(&item)) {
            lines.push_back(std::move(*line));
            continue;
        }
        if (auto* note = std::get_if<Note>(&item)) {
            // The unread count and the notification follow different tests, so one can happen
            // without the other.
            if (root_ && !root_->in_front()) count_unread();
            if (root_ && should_notify(*root_)) notifier_.show(note->title, note->message, note->reply_to);
            continue;
        }
        show_lines();
        // Work for a window that has gone is dropped.
        if (root_) std::get<std::function<void()>>(item)();
    }
    show_lines();
}

void DeskClient::log(ChatLine line) { enqueue(looked_line(line)); }

void DeskClient::focus_input() {
    post([this] { root_->focus_entry(); });
}

void DeskClient::warn(const std::string& title, const std::string& message) {
    // Posted as plain work, so it passes by should_notify().
    post([this, t = QString::fromStdString(title), m = QString::fromStdString(message)] { notifier_.show(t, m, ""); });
}

void DeskClient::notify(const std::string& title, const std::string& message, const std::string& reply_to) {
    enqueue(Note{QString::fromStdString(title), QString::fromStdString(message), reply_to});
}

void DeskClient::show_users(std::vector<proto::UserEntry> users) {
    // Without mutable the captured list would be const and could not be moved from.
    post([this, users = std::move(users)]() mutable { root_->set_users(std::move(users)); });
}

void DeskClient::connection_changed(Link link) {
    post([this, connected = link == Link::connected] {
        root_->show_connection_state(connected);
        tray_.update_tray_icon(connected);
    });
}

}  // namespace desk
