#pragma once
// The console window of quorvo-hub: start and stop, who is online, the log.

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

#include <QWidget>

#include "hub/core/hub.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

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
    void build_widgets();
    void render_whole_chat();
    void scroll_chat_to_end();
    std::optional<QString> ask_pin(const QString& label);

    hub::Hub& hub_;
    const QString settings_path_;

    bool show_plain_messages_ = false;
    std::size_t shown_entries_ = 0;  // history entries already in chat_box
    // A redraw already posted picks up everything logged before it runs.
    std::atomic<bool> chat_redraw_posted_{false};
    std::atomic<bool> users_redraw_posted_{false};

    QListWidget* user_list = nullptr;
    QPushButton* start_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QCheckBox* show_check = nullptr;
    QLabel* ip_label = nullptr;
    QPlainTextEdit* chat_box = nullptr;
};

}  // namespace console
