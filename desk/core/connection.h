#pragma once
// Connection control: when the client connects, to which address, and what
// follows a lost connection.

#include "desk/core/desk_ui.h"
#include "desk/core/state.h"

namespace desk {

// Scheduled on the UI thread shortly after start-up.
void auto_connect(DeskState& state, DeskUi& ui);
// The connect button. UI thread.
void toggle(DeskState& state, DeskUi& ui);

}  // namespace desk
