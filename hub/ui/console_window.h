#pragma once
// The console window of quorvo-hub: start and stop, who is online, the log.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include "hub/core/relay.h"
#include "widgets/line_offsets.h"
#include "hub/ui/viewer_pin.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;

namespace widgets {
class LogView;
}

namespace hub_ui {

// Owns its relay: the relay stops quietly, its threads waited for, before
// anything it reports to goes.
class ConsoleWindow : public QWidget, public hub::RelayEvents {
    Q_OBJECT

public:
    // `settings_path`: the settings file that holds the viewer PIN.
    ConsoleWindow(hub::RelayOptions options, QString settings_path, QWidget* parent = nullptr);

    // Shows the window maximised.
    void open();

    // hub::RelayEvents, from any thread: each only posts to the UI thread.
    void line_logged() override;
    void users_changed() override;
    void address_known(const std::string& ip, int port) override;

    // UI thread only.
    void render_chat();
    void toggle_view();
    void update_users_list();
    void start_pressed();
    void stop_pressed();

    bool show_plain_messages() const { return show_plain_messages_; }

private:
    void build_widgets();
    std::optional<QString> ask_pin(const QString& label);
    std::vector<QString> shown_from(std::size_t from, std::size_t count) const;
    bool catch_up();
    void forget_before(std::size_t first);
    const widgets::LineOffsets& offsets_in_view() const { return show_plain_messages_ ? plain_offsets_ : masked_offsets_; }

    friend struct ConsoleWindowPeer;

    const QString settings_path_;
    PinMemory pin_memory_;

    bool show_plain_messages_ = false;
    // Where each line starts in the log's text, as each view shows it: lines
    // numbered as in the history, and a notice before them once older ones went.
    widgets::LineOffsets masked_offsets_;
    widgets::LineOffsets plain_offsets_;
    std::size_t history_first_ = 0;  // the oldest history line measured and kept
    std::size_t history_next_ = 0;   // the next history line to measure
    // A redraw already posted or timed picks up everything logged before it runs.
    std::atomic<bool> chat_redraw_posted_{false};
    QTimer redraw_timer_;
    QElapsedTimer since_redraw_;
    int redraw_gap_ = 0;  // the least time from one redraw to the next
    std::atomic<bool> users_redraw_posted_{false};
    std::vector<QString> shown_user_rows_;

    QListWidget* user_list = nullptr;
    QPushButton* start_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QCheckBox* show_check = nullptr;
    QLabel* ip_label = nullptr;
    widgets::LogView* chat_box = nullptr;

    // Last: it goes first, and its threads end before the rest of the window does.
    hub::Relay relay_;
};

}  // namespace hub_ui
