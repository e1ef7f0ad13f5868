#pragma once
// What the console shows, as plain text: log lines masked or in the clear,
// and the rows of the user list.

#include <cstddef>
#include <string>
#include <vector>

#include <QString>

#include "hub/core/history.h"
#include "protocol/messages.h"

namespace hub_ui {

// A user's line with the blank before its text and every character of the
// text turned into one "*" each; the head stays as it is. Other lines are
// returned as they are.
std::string mask_only_message(const hub::HistoryEntry& entry);

// One entry as the log view shows it.
QString shown_line(const hub::HistoryEntry& entry, bool show_plain_messages);
// One entry as the masked view shows it, made fit for a text stream read by
// a terminal or the journal: every control character (an escape, a
// backspace, a tab) and whatever breaks or reorders a line becomes a blank,
// so that nothing a user sent can forge or hide a line there.
std::string masked_stream_line(const hub::HistoryEntry& entry);
// Each entry as the log view shows it, one string a line.
std::vector<QString> shown_lines(const std::vector<hub::HistoryEntry>& entries, bool show_plain_messages);

// The log's first line once older lines have gone.
QString dropped_lines_notice(std::size_t kept);

// The user list's rows, in the order and with the row text of every user list.
std::vector<QString> user_list_rows(std::vector<proto::UserEntry> users);

}  // namespace hub_ui
