#pragma once
// The chat history: every line logged since start-up, never trimmed or saved.

#include <array>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hub {

enum class MsgType { system, user };

struct HistoryEntry {
    std::string line;
    MsgType type = MsgType::system;
};

// Lines sit in blocks that never move and are never written again once
// counted, so a reader holds the lock only to learn where they are and copies
// them after: the console's copy of thousands of lines never holds up a
// session that is logging one.
struct History {
    static constexpr std::size_t block_size = 1024;
    using Block = std::array<HistoryEntry, block_size>;

    std::mutex lock;  // guards blocks and size
    std::vector<std::unique_ptr<Block>> blocks;
    std::size_t size = 0;
};

void append_history(History& history, HistoryEntry entry);
// Entries from index `from` on, at most `at_most` of them.
std::vector<HistoryEntry> history_since(History& history, std::size_t from, std::size_t at_most = SIZE_MAX);
std::size_t history_size(History& history);

}  // namespace hub
