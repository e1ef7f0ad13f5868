#pragma once
// What the relay keeps of what it relayed, so that a desk that was away
// catches up when it comes back, and a private message to a colleague who is
// away reaches them at their next join. An owner-only SQLite file in the
// relay's working folder. Public texts are kept as they were relayed; a
// private text only sealed to its recipient's key, so that nobody who reads
// the file, or a backup of it, reads a private text.
//
// Written by the relay's I/O thread, one transaction a round, before the
// round's messages are sent on: a killed process loses nothing it relayed
// (SQLite's write-ahead log is in the system's hands once committed); a
// power cut may lose the last second or so (the log is not synced at every
// commit, which would cost the relay its pace).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace storage {
class Database;
}

namespace hub {

struct StoredMessage {
    std::int64_t id = 0;  // the relay's order, given by append
    std::int64_t at_ms = 0;
    bool is_private = false;
    std::string sender;
    std::string recipient;  // private: the lower-cased name it is for
    std::string text;       // public: the text; private: sealed to the recipient
};

struct Presence {
    std::string name_key;        // lower-cased, as names are told apart
    std::string name;            // as registered
    std::int64_t last_seen_ms = 0;
    std::int64_t last_id = 0;    // the last message relayed while the name was present
    std::string sealing_public;  // the desk's key for sealed texts (32 bytes)
};

// Bounds, and what happens at each (the oldest go first in every case).
struct StoreBounds {
    std::int64_t public_keep_ms = 7LL * 24 * 3600 * 1000;   // a setting
    std::int64_t private_keep_ms = 30LL * 24 * 3600 * 1000;
    std::size_t max_private_per_name = 1000;                 // kept for one absent name
    std::int64_t presence_keep_ms = 30LL * 24 * 3600 * 1000; // an away name is listed this long
    std::int64_t max_bytes = std::int64_t{1} << 30;          // the whole file
    std::size_t max_text_bytes = 64 * 1024;                 // a longer text is not kept
};

// What a returning desk is owed, at most.
inline constexpr std::int64_t catch_up_public_ms = 24LL * 3600 * 1000;
inline constexpr std::size_t catch_up_public_count = 500;
inline constexpr std::size_t catch_up_private_count = 1000;

class MessageStore {
public:
    static std::unique_ptr<MessageStore> open(const std::string& path, std::string& error, StoreBounds bounds = {});
    ~MessageStore();
    MessageStore(const MessageStore&) = delete;
    MessageStore& operator=(const MessageStore&) = delete;

    // Stores a round's messages in one transaction and gives each its id.
    // False when it could not (the messages are still relayed; the log says so).
    bool append(std::vector<StoredMessage>& messages);

    // Public messages after `after_id` and not before `since_ms`: the newest
    // `limit` of them, oldest first.
    std::vector<StoredMessage> public_after(std::int64_t after_id, std::int64_t since_ms, std::size_t limit);
    // Private messages kept for `recipient` after `after_id`, oldest first.
    std::vector<StoredMessage> private_for(const std::string& recipient, std::int64_t after_id, std::size_t limit);
    std::int64_t last_id();

    void set_presence(const Presence& presence);
    std::optional<Presence> presence(const std::string& name_key);
    // Names seen since `since_ms`, for the list of colleagues who are away.
    std::vector<Presence> present_since(std::int64_t since_ms);

    // Applies every bound as of `now_ms`; how many messages went.
    std::int64_t prune(std::int64_t now_ms);

private:
    MessageStore(std::unique_ptr<storage::Database> db, StoreBounds bounds);

    std::unique_ptr<storage::Database> db_;
    StoreBounds bounds_;
};

}  // namespace hub
