#pragma once
// Connection control: when the client connects, to which address, and what
// follows a lost connection.

#include <optional>
#include <string>

#include "desk/core/desk_ui.h"
#include "desk/core/state.h"

namespace desk {

inline constexpr int attempt_delay_ms = 800;
inline constexpr int reconnect_checks = 30;

// The user's display name from the system, or the login name.
std::string get_username();

// The address an attempt uses, in order: the typed address (unless blank or
// "auto"), the current address, then server.txt. Stores what it chose as the
// current address. No value when there is none anywhere.
std::optional<ServerAddress> choose_address(DeskState& state, const std::string& typed);

// Requests an attempt 800 ms later. UI thread or the reconnect thread.
void connect(DeskState& state, DeskUi& ui);
// The attempt itself. UI thread.
void try_connect(DeskState& state, DeskUi& ui);
// Tears the connection down; unless manual, the reconnect loop starts. UI thread.
void disconnect(DeskState& state, DeskUi& ui, bool manual = false);
// The connect button. UI thread.
void toggle(DeskState& state, DeskUi& ui);
// Scheduled on the UI thread shortly after start-up.
void auto_connect(DeskState& state, DeskUi& ui);
// Starts the reconnect loop unless it runs.
void auto_reconnect(DeskState& state, DeskUi& ui);

// Ends the receive thread and the reconnect loop and waits for them.
void stop_threads(DeskState& state);

}  // namespace desk
