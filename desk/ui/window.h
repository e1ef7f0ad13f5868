#pragma once
// The chat window `root`: users on the left; address row, chat view and
// message entry on the right. UI thread only.

#include <QListWidget>
#include <QStringList>
#include <QWidget>

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desk/core/values.h"
#include "desk/ui/chat_look.h"
#include "protocol/messages.h"
#include "widgets/line_offsets.h"


class QLabel;
class QLineEdit;
class QPushButton;

namespace widgets {
class LogView;
}

namespace desk {

// A list whose selected line a second click deselects.
class UserList : public QListWidget {
public:
    using QListWidget::QListWidget;
    // Runs before the list's own handling of a left click at height y (viewport
    // coordinates); true when that handling is to be suppressed.
    bool toggle_user_selection(int y);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    int nearest_row(int y) const;
};

class ChatWindow : public QWidget {
    Q_OBJECT
public:
    explicit ChatWindow(QWidget* parent = nullptr);

    // The newest lines the chat view keeps; older ones leave from the top.
    static constexpr int max_chat_lines = 100'000;

    // The connect button, with the text of the IP entry.
    std::function<void(const std::string& typed)> on_toggle;
    // Sent: the entry is emptied. Refused: the text stays for a second press.
    std::function<SendResult(const std::string& text, const Addressee& to)> on_send;
    // "Yes" to closing while connected: the connection is closed first.
    std::function<void()> on_close_connection;
    // The window came to the front.
    std::function<void()> on_front;
    // Whether minimising may hide the window: only where the tray can bring it back.
    std::function<bool()> can_hide;
    // The relay key trusted now ("" none), for the "?" dialog.
    std::function<std::string()> relay_fingerprint;
    // "Dimentica server", answered yes: false when the key comes from a file.
    std::function<bool()> on_forget_relay;

    void append_line(const QString& line);
    // Several lines in one go: the oldest leave in the same step, then one
    // repaint and one scroll for all of them.
    void append_lines(const QStringList& lines);
    // The same, each line with its look.
    void append_lines(std::vector<LookedLine> lines);
    void focus_entry();
    // The online users, in their order: a row each, and each row's entry kept
    // for the private message's addressee. The selected row stays selected
    // while a user of the same name and address is listed.
    void set_users(std::vector<proto::UserEntry> users);
    // What the window shows of the connection; it keeps only whether it is up.
    void show_connection_state(bool connected);
    bool shows_connected() const { return connected_; }
    // The name of the selected user, exactly as the relay knows it.
    std::optional<std::string> get_selected_user() const;
    // Whom a message sent now goes to.
    Addressee addressee() const;

    // The close request; true when the window is to go.
    bool on_close();
    void hide_window();
    // Shown normally, raised, with the keyboard focus.
    void bring_to_front();
    // Shown, not minimised, and the active window.
    bool in_front() const;
    // Messages not read yet, counted at the head of the title; 0 clears it.
    void show_unread(int count);
    // Selects the row of the user the relay knows by `name`, if listed.
    void select_user(const std::string& name);
    // What the IP entry holds: an address, or "auto".
    std::string typed_address() const;
    void show_typed_address(const std::string& typed);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // Each has an object name of the same spelling, by which tests and
    // assistive tools find it.
    QLabel* users_label;
    UserList* user_list;
    QLabel* ip_label;
    QLineEdit* ip_entry;
    QPushButton* toggle_btn;
    QPushButton* info_btn;
    widgets::LogView* chat;
    QLineEdit* entry;
    QPushButton* send_btn;

    void build();
    void send();
    void on_minimize();
    void on_close_hide();
    void keep_chat_line(QString line, LineLook look);
    std::vector<QString> chat_lines_from(std::size_t from, std::size_t count) const;

    bool connected_ = false;
    // What the chat view shows: its newest lines, and where each starts. The
    // view lays out only the lines in sight, so a line costs the same however
    // many are kept.
    std::deque<QString> chat_lines_;
    std::deque<LineLook> chat_looks_;  // one a line, beside chat_lines_
    widgets::LineOffsets chat_offsets_;
    std::vector<proto::UserEntry> users_;  // a row each, in the list's order
    // The selected user who has left, until the user picks another row or a
    // send has been refused for them.
    std::optional<std::string> gone_;
    bool listing_ = false;  // set_users is changing the selection, not the user
};

// The About dialog; returns once it is dismissed.
// The "?" dialog: what the program is, the trusted relay key, and a way to forget it.
void show_info(QWidget* parent, const std::string& fingerprint, const std::function<bool()>& forget);

}  // namespace desk
