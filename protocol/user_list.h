#pragma once
// The online users as both programs list them: one order, one row text.

#include <string>
#include <vector>

#include "protocol/messages.h"

namespace proto {

// Sorted by lower-cased name, code point by code point (no locale's
// collation); equal names keep the relay's order, the order of joining.
std::vector<UserEntry> sorted_users(std::vector<UserEntry> users);

// "{name} [{ip}]". A name or address that broke its row or turned its text
// around could pass for another user: such characters become "_".
std::string user_row(const UserEntry& user);

}  // namespace proto
