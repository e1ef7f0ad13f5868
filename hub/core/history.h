#pragma once
// The chat history: the newest lines logged since start-up, never saved.

#include <array>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hub {

// What a line of the log tells.
enum class EntryKind : std::uint8_t {
    system,           // the relay's own notice: text, and a time when it has one
    connected,        // sender joined from address
    disconnected,     // sender (at address) left or was dropped
    message,          // sender at address said text to everyone
    private_message,  // sender at address said text to target
};

struct EntryFields {
    EntryKind kind = EntryKind::system;
    std::string_view time;  // "HH:MM:SS", or empty
    std::string_view sender;
    std::string_view address;
    std::string_view target;
    std::string_view text;
};

// One line of the log as fields; the views make the line. The fields share
// one string: the log keeps a million of these, each no bigger than the whole
// line it stands for. The fields before the text are a time, a name, an
// address and a name, far below 64 KiB together: past that they are cut.
class HistoryEntry {
public:
    HistoryEntry() = default;
    explicit HistoryEntry(const EntryFields& f);

    EntryKind kind() const { return kind_; }
    std::string_view time() const { return field(0); }
    std::string_view sender() const { return field(1); }
    std::string_view address() const { return field(2); }
    std::string_view target() const { return field(3); }
    std::string_view text() const { return field(4); }
    // A user's words, which the masked view hides.
    bool is_message() const { return kind_ == EntryKind::message || kind_ == EntryKind::private_message; }

private:
    std::string_view field(std::size_t i) const;
    std::string data_;                     // the fields one after another
    std::array<std::uint16_t, 4> ends_{};  // where each field but the last ends
    EntryKind kind_ = EntryKind::system;
};

// A notice of the relay's own, with the time of day when it has one.
HistoryEntry system_entry(std::string_view text, std::string_view time = {});

// The line the log shows: everything before a message's text (the head, up to
// and with its ": "), and the whole line.
std::string line_head(const HistoryEntry& entry);
std::string plain_line(const HistoryEntry& entry);

struct HistoryBounds {
    std::size_t first = 0;  // the oldest line kept; lines before it are gone
    std::size_t end = 0;    // lines logged since start-up
};

// The lines `from` .. `from + at_most` that are still kept, and where they start.
struct HistorySlice {
    std::size_t first = 0;
    std::vector<HistoryEntry> entries;
};

// Lines sit in blocks that never move and are never written again once
// counted, so a reader holds the lock only to learn where they are and copies
// them after: the console's copy of thousands of lines never holds up a
// session that is logging one. Blocks are shared with readers, so dropping
// the oldest never pulls one from under a copy. Any thread.
class History {
public:
    static constexpr std::size_t block_size = 1024;
    static constexpr std::size_t default_keep = 1'000'000;

    explicit History(std::size_t keep = default_keep) : keep_(keep) {}

    void append(HistoryEntry entry);
    HistorySlice slice(std::size_t from, std::size_t at_most = SIZE_MAX) const;
    // Entries from line `from` on (or from the oldest kept, when later), at most `at_most` of them.
    std::vector<HistoryEntry> since(std::size_t from, std::size_t at_most = SIZE_MAX) const;
    HistoryBounds bounds() const;
    std::size_t keep() const { return keep_; }
    // Storage blocks in memory: only those that hold a kept line.
    std::size_t blocks_held() const;

private:
    using Block = std::array<HistoryEntry, block_size>;

    const std::size_t keep_;  // lines kept
    mutable std::mutex lock_;  // guards blocks_, first_block_, first_ and end_
    std::deque<std::shared_ptr<Block>> blocks_;  // the first holds line first_block_ * block_size
    std::size_t first_block_ = 0;
    std::size_t first_ = 0;  // lines are numbered from start-up: [first_, end_) are kept
    std::size_t end_ = 0;
};

}  // namespace hub
