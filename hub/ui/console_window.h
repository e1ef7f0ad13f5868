#pragma once
// The console window of quorvo-hub: start and stop, who is online, the log.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include "hub/core/hub.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTextDocument;

namespace console {

class ConsoleWindow : public QWidget, public hub::HubUi {
    Q_OBJECT

public:
    // `settings_path`: the settings file that holds the viewer PIN.
    ConsoleWindow(hub::Hub& hub, QString settings_path, QWidget* parent = nullptr);

    // Shows the window maximised and starts the periodic user list redraw.
    void open();

    // hub::HubUi, from any thread: each only posts to the UI thread.
    void line_logged() override;
    void users_changed() override;
    void address_known(const std::string& ip, int port) override;

    // UI thread only.
    void render_chat();
    void toggle_view();
    void update_users_list();
    void refresh_ui();
    void start_pressed();
    void stop_pressed();

    bool show_plain_messages() const { return show_plain_messages_; }

private:
    // The log in one view: its text and how many history entries it holds.
    struct LogView {
        QTextDocument* doc = nullptr;
        bool plain = false;
        std::size_t entries = 0;
    };

    void build_widgets();
    LogView& shown_log() { return show_plain_messages_ ? plain_log_ : masked_log_; }
    // Appends the entries the log lacks, at most `at_most`; true when more are left.
    bool catch_up(LogView& log, std::size_t at_most = SIZE_MAX);
    void scroll_chat_to_end();
    std::optional<QString> ask_pin(const QString& label);

    hub::Hub& hub_;
    const QString settings_path_;

    bool show_plain_messages_ = false;
    // Both views are kept up to date once the plain one has been unlocked;
    // chat_box shows one of them.
    LogView masked_log_;
    LogView plain_log_{nullptr, true, 0};
    bool plain_view_opened_ = false;
    QTimer hidden_timer_;
    // A redraw already posted or timed picks up everything logged before it runs.
    std::atomic<bool> chat_redraw_posted_{false};
    QTimer redraw_timer_;
    QElapsedTimer since_redraw_;
    int redraw_gap_ = 0;  // the least time from one redraw to the next
    std::atomic<bool> users_redraw_posted_{false};

    QListWidget* user_list = nullptr;
    QPushButton* start_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QCheckBox* show_check = nullptr;
    QLabel* ip_label = nullptr;
    QPlainTextEdit* chat_box = nullptr;
};

}  // namespace console
