#pragma once
// What the console shows, as plain text: log lines masked or in the clear,
// and the rows of the user list.

#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "hub/core/history.h"
#include "protocol/messages.h"

namespace console {

// The line with everything after its last colon turned into one "*" per
// character; a line without a colon is returned as it is.
std::string mask_only_message(std::string_view line);

// Each entry as the log view shows it, one string a line.
std::vector<QString> shown_lines(const std::vector<hub::HistoryEntry>& entries, bool show_plain_messages);

// "{name} [{ip}]" rows sorted by lower-cased name, code point by code point;
// equal names keep their registration order.
std::vector<QString> user_list_rows(std::vector<proto::UserEntry> users);

}  // namespace console
