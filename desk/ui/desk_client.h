#pragma once
// The client as a desktop program: its window, tray icon and beacon listener,
// and the DeskUi through which the core reaches them.

#include <QObject>
#include <QPointer>

#include <thread>

#include "desk/core/desk_ui.h"
#include "desk/core/state.h"
#include "desk/ui/tray.h"
#include "desk/ui/window.h"

namespace desk {

class DeskClient : public DeskUi {
public:
    // Builds and shows the window. UI thread.
    explicit DeskClient(DeskState& state);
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

    // Any thread: back on screen, in front, with the focus.
    void show_window();
    // Any thread: the window goes, and with it the program.
    void destroy_window();

    // DeskUi
    void log(const std::string& line) override;
    void focus_input() override;
    void notify(const std::string& title, const std::string& message) override;
    void show_users(std::vector<std::string> rows) override;
    void connection_changed() override;
    std::string ip_entry_text() override;
    void post(std::function<void()> work, int delay_ms = 0) override;

private:
    DeskState& state_;
    // Outlives the window, so work posted after the window has gone finds
    // a receiver and is dropped by the check on root_.
    QObject poster_;
    QPointer<ChatWindow> root_;
    Tray tray_;
    std::jthread listener_;
};

}  // namespace desk
