#pragma once
// Which users the online list shows.

#include <vector>

#include "desk/core/values.h"
#include "protocol/messages.h"

namespace desk {

// The entries to show: the client's own entry left out once its name and
// address are both known, the rest in the order of every user list.
std::vector<proto::UserEntry> users_to_show(std::vector<proto::UserEntry> entries, const Identity& me);

}  // namespace desk
