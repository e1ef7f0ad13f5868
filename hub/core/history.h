#pragma once
// The chat history: every line logged since start-up, never trimmed or saved.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace hub {

enum class MsgType { system, user };

struct HistoryEntry {
    std::string line;
    MsgType type = MsgType::system;
};

struct History {
    std::mutex lock;
    // Never moves what it holds when it grows: an append never stalls the
    // console's copy behind a reallocation of a million lines.
    std::deque<HistoryEntry> entries;
};

void append_history(History& history, HistoryEntry entry);
// Entries from index `from` on, copied under the lock.
std::vector<HistoryEntry> history_since(History& history, std::size_t from);

}  // namespace hub
