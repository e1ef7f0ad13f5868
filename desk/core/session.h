#pragma once
// What the client does with an open connection: sending and receiving.

#include <memory>
#include <optional>
#include <string>

#include "desk/core/desk_ui.h"
#include "desk/core/state.h"

namespace desk {

// The message entry's Enter key and the send button. UI thread. `target` is
// the selected user, if any. True when the text went out, so the window
// empties the entry; false leaves the text where it is.
bool send(DeskState& state, DeskUi& ui, const std::string& text, const std::optional<std::string>& target);

// The receive thread of one connection: reads `sock` until the connection ends.
void receive(DeskState& state, DeskUi& ui, std::shared_ptr<net::Socket> sock);

// Handles one line from the relay. False when a "YOU" or "USERS" line could
// not be read: the caller reads again before the next line.
bool handle_line(DeskState& state, DeskUi& ui, const std::string& line);

}  // namespace desk
