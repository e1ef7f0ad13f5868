#pragma once
// The desk's own record of its chat view: every line shown, kept in an
// owner-only SQLite file in the user's data folder, so that a restart shows
// what was said before. Lines are written by a thread of their own in
// batches, so that a flood costs one transaction every quarter second, not
// one a line.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace storage {
class Database;
}

namespace desk {

struct ShownLine {
    std::int64_t shown_at_ms = 0;  // wall clock, milliseconds since the epoch
    int kind = 0;                  // the view's line kind, as the view numbers it
    std::string text;              // as shown
};

// Bounds, and what happens at each: a longer line is cut (its end marked);
// past the file's bound the oldest lines go first, as they do past the days kept.
inline constexpr std::size_t max_stored_line_bytes = 256 * 1024;
inline constexpr std::int64_t max_store_bytes = std::int64_t{256} << 20;
inline constexpr int default_keep_days = 90;
inline constexpr std::size_t lines_shown_at_start = 1000;
// Lines waiting for the writer while the disk stalls.
inline constexpr std::size_t max_pending_lines = 100'000;

class HistoryStore {
public:
    // Opens or makes the file (owner-only); null with `error` set when it cannot.
    static std::unique_ptr<HistoryStore> open(const std::string& path, std::string& error);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // One transaction for the whole batch.
    bool append(const std::vector<ShownLine>& lines);
    // The last `count` lines, oldest first.
    std::vector<ShownLine> last(std::size_t count);
    // Drops lines shown before `before_ms`, then the oldest while the file is
    // past its bound. How many went.
    std::int64_t prune(std::int64_t before_ms, std::int64_t max_bytes = max_store_bytes);
    std::int64_t count();

private:
    explicit HistoryStore(std::unique_ptr<storage::Database> db);
    std::unique_ptr<storage::Database> db_;
};

// Takes lines from any thread and writes them on its own, a batch at a time.
class HistoryWriter {
public:
    explicit HistoryWriter(std::unique_ptr<HistoryStore> store);
    // Writes what is still waiting, then ends the thread.
    ~HistoryWriter();

    void add(ShownLine line);

private:
    void run();

    std::unique_ptr<HistoryStore> store_;  // the writer thread's only
    std::mutex lock_;                      // guards pending_ and stopping_
    std::condition_variable wake_;
    std::vector<ShownLine> pending_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace desk
