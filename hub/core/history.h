#pragma once
// The chat history: the newest lines logged since start-up, never saved.

#include <array>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hub {

enum class MsgType { system, user };

struct HistoryEntry {
    std::string line;  // the whole line, as the plain view shows it
    MsgType type = MsgType::system;
    // Where a user's text starts in `line`: everything before it is the head
    // (time, names, address, target). A user line logged whole is all text.
    std::uint32_t text_at = 0;
};

// A user's message: the head (ending in ": ") and the text, kept apart.
HistoryEntry user_entry(const std::string& head, const std::string& text);

// Lines sit in blocks that never move and are never written again once
// counted, so a reader holds the lock only to learn where they are and copies
// them after: the console's copy of thousands of lines never holds up a
// session that is logging one. Blocks are shared with readers, so dropping
// the oldest never pulls one from under a copy.
struct History {
    static constexpr std::size_t block_size = 1024;
    static constexpr std::size_t default_keep = 1'000'000;
    using Block = std::array<HistoryEntry, block_size>;

    std::size_t keep = default_keep;  // lines kept; set before anything is logged

    std::mutex lock;  // guards blocks, first and end
    std::deque<std::shared_ptr<Block>> blocks;  // the first holds line first_block * block_size
    std::size_t first_block = 0;
    std::size_t first = 0;  // lines are numbered from start-up: [first, end) are kept
    std::size_t end = 0;
};

struct HistoryBounds {
    std::size_t first = 0;  // the oldest line kept; lines before it are gone
    std::size_t end = 0;    // lines logged since start-up
};

// The lines `from` .. `from + at_most` that are still kept, and where they start.
struct HistorySlice {
    std::size_t first = 0;
    std::vector<HistoryEntry> entries;
};

void append_history(History& history, HistoryEntry entry);
HistorySlice history_slice(History& history, std::size_t from, std::size_t at_most = SIZE_MAX);
// Entries from line `from` on (or from the oldest kept, when later), at most `at_most` of them.
std::vector<HistoryEntry> history_since(History& history, std::size_t from, std::size_t at_most = SIZE_MAX);
HistoryBounds history_bounds(History& history);

}  // namespace hub
