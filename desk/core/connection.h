#pragma once
// Connection control: when the client connects, to which address, and what
// follows a lost connection.

#include <initializer_list>
#include <optional>
#include <string>

#include "desk/core/desk_ui.h"
#include "desk/core/state.h"

namespace desk {

inline constexpr int attempt_delay_ms = 800;
inline constexpr int reconnect_checks = 30;
// A LAN answers in milliseconds; a host that is off or filtered never does.
inline constexpr int connect_timeout_ms = 10'000;

// The one place the connection's value changes; the window is told of every
// change. With `from` given, only from one of those values (one atomic step):
// false, and nothing changed or told, when the connection stood elsewhere.
bool set_link(DeskState& state, DeskUi& ui, Link to, std::initializer_list<Link> from = {});

// The user's display name from the system, or the login name.
std::string get_username();

// The address an attempt uses, in order: the typed address (unless blank or
// "auto"), the current address, then server.txt. Stores what it chose as the
// current address. No value when there is none anywhere.
std::optional<ServerAddress> choose_address(DeskState& state, const std::string& typed);

// Requests an attempt 800 ms later, unless one is under way or the client is
// connected. UI thread or the network thread (the reconnect loop).
void connect(DeskState& state, DeskUi& ui);
// The request come due, on the UI thread: the attempt runs on the network
// thread (address, connect within connect_timeout_ms, keep-alive, JOIN), and
// its outcome comes back to the UI thread.
void try_connect(DeskState& state, DeskUi& ui);
// Tears the connection down; unless manual, the reconnect loop starts. UI thread.
void disconnect(DeskState& state, DeskUi& ui, bool manual = false);
// The connect button, with what the IP entry holds. UI thread.
void toggle(DeskState& state, DeskUi& ui, const std::string& typed);
// Scheduled on the UI thread shortly after start-up, with the IP entry's text.
void auto_connect(DeskState& state, DeskUi& ui, const std::string& typed);
// Starts the reconnect loop unless it runs: on the network thread, an attempt
// and then a check a second for 30 s, until a check finds the connection up.
void auto_reconnect(DeskState& state, DeskUi& ui);
// The reconnect loop's end, once a check found the connection up: clears
// `reconnecting`. False when the connection went down again before the clear
// (its disconnect found the flag still set and started no loop): the flag is
// taken again and the loop carries on.
bool leave_reconnect_loop(DeskState& state);

// Ends the reconnect loop, cancels the attempt, closes the connection and the
// beacon listener, and waits for the network thread to end (stop_network).
// Before the window goes: until it returns, the network thread may post to it.
void stop_threads(DeskState& state);

}  // namespace desk
