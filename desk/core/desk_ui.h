#pragma once
// The one way the client core reaches its window. The window implements it by
// posting to the UI thread; tests implement it by recording.

#include <functional>
#include <string>
#include <vector>

#include "desk/core/chat_line.h"
#include "desk/core/values.h"
#include "protocol/messages.h"

namespace desk {

struct DeskUi {
    virtual ~DeskUi() = default;
    // Any thread; each returns at once and the work runs on the UI thread in posting order.
    virtual void log(ChatLine line) = 0;
    virtual void focus_input() = 0;
    // reply_to: the sender of a private message, whom opening it selects; "" for others.
    virtual void notify(const std::string& title, const std::string& message, const std::string& reply_to) = 0;
    // Something the user must see even with the window in front (a relay
    // refused for its key); a notification where nothing better exists.
    virtual void warn(const std::string& title, const std::string& message) { notify(title, message, ""); }
    // The users to list, in their order; the window keeps each row's entry.
    virtual void show_users(std::vector<proto::UserEntry> users) = 0;
    // The connection's new value: the connect button, the IP entry and the
    // tray show it. The window keeps what it is told and asks nothing back.
    virtual void connection_changed(Link link) = 0;
    // Runs work on the UI thread after delay_ms; dropped if the window is gone by then.
    virtual void post(std::function<void()> work, int delay_ms = 0) = 0;
};

}  // namespace desk
