#pragma once
// The rows of the online-users list.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desk/core/state.h"
#include "protocol/messages.h"

namespace desk {

// The entries to show: the client's own entry left out once its name and
// address are both known, the rest in lower-case code-point order of their
// names; equal names keep the relay's order (the order of joining).
std::vector<proto::UserEntry> users_to_show(std::vector<proto::UserEntry> entries, const Identity& me);

// "{name} [{ip}]"
std::string user_row(const proto::UserEntry& entry);
std::vector<std::string> user_rows(const std::vector<proto::UserEntry>& entries);

// The addressee a selected row names: its text before the first " [",
// trimmed; no value when that is empty.
std::optional<std::string> name_of_row(std::string_view row);

}  // namespace desk
