#include "desk/core/session.h"

namespace desk {

// Writing to the relay is not written yet: nothing leaves the client and the
// text stays in the entry.
bool send(DeskState&, DeskUi&, const std::string&, const std::optional<std::string>&) { return false; }

}  // namespace desk
