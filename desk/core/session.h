#pragma once
// What the client does with an open connection: sending and receiving.

#include <optional>
#include <string>

#include "desk/core/desk_ui.h"
#include "desk/core/state.h"

namespace desk {

// The message entry's Enter key and the send button. UI thread. `target` is
// the selected user, if any. True when the text went out, so the window
// empties the entry; false leaves the text where it is.
bool send(DeskState& state, DeskUi& ui, const std::string& text, const std::optional<std::string>& target);

}  // namespace desk
