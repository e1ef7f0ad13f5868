#include "desk/ui/desk_client.h"

#include <QLineEdit>
#include <QTimer>

#include "desk/core/connection.h"
#include "desk/core/discovery.h"
#include "desk/core/session.h"
#include "desk/ui/notifications.h"

namespace desk {

namespace {
constexpr int auto_connect_delay_ms = 100;
}

DeskClient::DeskClient(DeskState& state)
    : state_(state),
      root_(new ChatWindow(state)),
      tray_(state, [this] { show_window(); }, [this] { destroy_window(); }) {
    root_->setAttribute(Qt::WA_DeleteOnClose);
    root_->on_toggle = [this] { toggle(state_, *this); };
    root_->on_send = [this](const std::string& text, const std::optional<std::string>& target) {
        return send(state_, *this, text, target);
    };
    root_->show();
}

DeskClient::~DeskClient() {
    // The threads go first: they write into state_ and post to this.
    listener_ = {};
    stop_threads(state_);
    delete root_.data();
}

void DeskClient::start_beacon_listener() {
    listener_ = std::jthread([this](std::stop_token stop) { udp_listener(state_, stop); });
}

void DeskClient::start_tray() { tray_.start_tray(); }

void DeskClient::schedule_auto_connect() {
    post([this] { auto_connect(state_, *this); }, auto_connect_delay_ms);
}

void DeskClient::show_window() {
    post([this] { root_->bring_to_front(); });
}

void DeskClient::destroy_window() {
    post([this] { delete root_.data(); });
}

void DeskClient::post(std::function<void()> work, int delay_ms) {
    QMetaObject::invokeMethod(
        &poster_,
        [this, work = std::move(work), delay_ms] {
            if (!root_) return;
            if (delay_ms <= 0) {
                work();
            } else {
                // Timed on the window: if it goes first, the work goes with it.
                QTimer::singleShot(delay_ms, root_.data(), work);
            }
        },
        Qt::QueuedConnection);
}

void DeskClient::log(const std::string& line) {
    post([this, text = QString::fromStdString(line)] { root_->append_line(text); });
    focus_input();
}

void DeskClient::focus_input() {
    post([this] { root_->focus_entry(); });
}

void DeskClient::notify(const std::string& title, const std::string& message) {
    post([this, t = QString::fromStdString(title), m = QString::fromStdString(message)] {
        if (should_notify(*root_)) show_notification(tray_.icon(), t, m);
    });
}

void DeskClient::show_users(std::vector<std::string> rows) {
    post([this, rows = std::move(rows)] { root_->set_user_rows(rows); });
}

std::string DeskClient::ip_entry_text() { return root_ ? root_->ip_entry->text().toStdString() : std::string(); }

void DeskClient::connection_changed() {
    post([this] {
        root_->show_connection_state(state_.connected);
        tray_.update_tray_icon();
    });
}

}  // namespace desk
