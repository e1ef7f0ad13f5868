/*
 * Keeps shown chat lines in an SQLite table and reads the newest ones back. Lines arrive through a
 * queue guarded by a lock; a writer thread swaps the queue out about four times a second and hands
 * the batch to the store, which inserts it as one transaction. The store takes no lock of its own,
 * so once a writer owns it, the writer's thread is the one that uses it.
 */
#include "desk/core/history_store.h"

#include <chrono>

#include "storage/database.h"

namespace desk {
namespace {

using storage::Query;

// A cut line ends with this, so that nobody takes it for the whole.
constexpr std::string_view cut_mark = " [...]";
constexpr auto batch_every = std::chrono::milliseconds(250);

std::string stored_text(const std::string& text) {
    if (text.size() <= max_stored_line_bytes) return text;
    // The mark's 6 bytes count towards the bound: of 262,144 bytes, 262,138 are left for text. If
    // the byte at that offset continues a UTF-8 character, the cut moves back to that character's
    // first byte and drops it whole.
    std::size_t end = max_stored_line_bytes - cut_mark.size();
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // not inside a character
    return text.substr(0, end) + std::string(cut_mark);
}

}  // namespace

std::unique_ptr<HistoryStore> HistoryStore::open(const std::string& path, std::string& error) {
    auto db = storage::Database::open(path,
                                      {"CREATE TABLE IF NOT EXISTS lines (id INTEGER PRIMARY KEY, shown_at INTEGER NOT"
                                       " NULL, kind INTEGER NOT NULL, text BLOB NOT NULL)",
                                       "CREATE INDEX IF NOT EXISTS lines_by_time ON lines (shown_at)"},
                                      error);
    if (!db) return nullptr;
    return std::unique_ptr<HistoryStore>(new HistoryStore(std::move(db)));
}

HistoryStore::HistoryStore(std::unique_ptr<storage::Database> db) : db_(std::move(db)) {}
HistoryStore::~HistoryStore() = default;

bool HistoryStore::append(const std::vector<ShownLine>& lines) {
    if (lines.empty()) return true;
    if (!db_->exec("BEGIN")) return false;
    bool ok = true;
    {
        // The block destroys the statement before COMMIT or ROLLBACK runs. One failed insert ends
        // the loop and undoes the whole batch.
        Query insert(*db_, "INSERT INTO lines (shown_at, kind, text) VALUES (?, ?, ?)");
        ok = static_cast<bool>(insert);
        for (const ShownLine& line : lines) {
            if (!ok) break;
            ok = insert.bind(1, line.shown_at_ms).bind(2, std::int64_t{line.kind}).bind(3, stored_text(line.text)).run();
            insert.reset();
        }
    }
    return db_->exec(ok ? "COMMIT" : "ROLLBACK") && ok;
}

std::vector<ShownLine> HistoryStore::last(std::size_t count) {
    std::vector<ShownLine> out;
    // Picks the newest by id, so a changed wall clock does not reorder lines; the reversed copy
    // puts the oldest first.
    Query q(*db_, "SELECT shown_at, kind, text FROM lines ORDER BY id DESC LIMIT ?");
    q.bind(1, static_cast<std::int64_t>(count));
    while (q.next_row()) out.push_back({q.integer(0), static_cast<int>(q.integer(1)), q.bytes(2)});
    return {out.rbegin(), out.rend()};
}

std::int64_t HistoryStore::count() {
    Query q(*db_, "SELECT count(*) FROM lines");
    return q.next_row() ? q.integer(0) : 0;
}

std::int64_t HistoryStore::prune(std::int64_t before_ms, std::int64_t max_bytes) {
    std::int64_t gone = 0;
    if (Query old(*db_, "DELETE FROM lines WHERE shown_at < ?"); old.bind(1, before_ms).run()) gone += db_->changes();
    // Past the file's bound: the oldest tenth at a time, until under it.
    for (;;) {
        // Measures text plus 32 bytes a row, not the file's size, so the deletes below lower it at
        // once.
        Query size(*db_, "SELECT coalesce(sum(length(text) + 32), 0) FROM lines");
        if (!size.next_row() || size.integer(0) <= max_bytes) break;
        Query drop(*db_, "DELETE FROM lines WHERE id IN (SELECT id FROM lines ORDER BY id LIMIT"
                         " max(1, (SELECT count(*) FROM lines) / 10))");
        // Without the check for no change, a bound that cannot be met would loop forever.
        if (!drop.run() || db_->changes() == 0) break;
        gone += db_->changes();
    }
    if (gone > 0) db_->reclaim();
    return gone;
}

HistoryWriter::HistoryWriter(std::unique_ptr<HistoryStore> store)
    : store_(std::move(store)), thread_([this] { run(); }) {}

HistoryWriter::~HistoryWriter() {
    {
        // Set under the lock, so the writer cannot miss it between testing the flag and going to
        // sleep.
        std::lock_guard g(lock_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void HistoryWriter::add(ShownLine line) {
    std::lock_guard g(lock_);
    // A disk that stalls under a flood: the oldest waiting lines give way.
    if (pending_.size() >= max_pending_lines) pending_.erase(pending_.begin(), pending_.begin() + max_pending_lines / 10);
    pending_.push_back(std::move(line));
}

void HistoryWriter::run() {
    std::vector<ShownLine> batch;
    for (bool last = false; !last;) {
        {
            std::unique_lock g(lock_);
            wake_.wait_for(g, batch_every, [this] { return stopping_; });
            // Read under the same lock as the swap: lines added before the stop are in the last
            // batch.
            last = stopping_;
            batch.swap(pending_);
        }
        if (store_) store_->append(batch);  // written outside the lock: adding never waits for the disk
        batch.clear();
    }
}

}  // namespace desk
