#include "desk/core/connection.h"

namespace desk {

// Connecting is not written yet: the client stays disconnected and both
// entry points leave everything as it is.
void auto_connect(DeskState&, DeskUi&) {}
void toggle(DeskState&, DeskUi&) {}

}  // namespace desk
