#pragma once
// What the client does with an open connection: sending and receiving.

#include <memory>
#include <optional>
#include <string>

#include "desk/core/desk_ui.h"
#include "desk/core/state.h"

namespace desk {

// The message entry's Enter key and the send button. UI thread. `target` is
// the selected user, if any. True when the text was handed to the connection,
// so the window empties the entry; false (no text, no connection) leaves the
// text where it is. A write that fails later ends the connection as lost.
bool send(DeskState& state, DeskUi& ui, const std::string& text, const std::optional<std::string>& target);

// Reads the connection on the network thread until it ends; returns at once.
// The end of a connection that is still the current one is handed to the UI
// thread as a lost connection.
void receive(DeskState& state, DeskUi& ui, std::shared_ptr<Connection> c);

// Handles one line from the relay. False when a "YOU" or "USERS" line could
// not be read: the caller reads again before the next line.
bool handle_line(DeskState& state, DeskUi& ui, const std::string& line);

}  // namespace desk
