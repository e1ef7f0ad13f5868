#include "desk/core/history_store.h"

#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

namespace desk {
namespace {

// A cut line ends with this, so that nobody takes it for the whole.
constexpr std::string_view cut_mark = " [...]";
constexpr auto batch_every = std::chrono::milliseconds(250);

struct Statement {
    sqlite3_stmt* s = nullptr;
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    ~Statement() { sqlite3_finalize(s); }
    explicit operator bool() const { return s != nullptr; }
};

std::string stored_text(const std::string& text) {
    if (text.size() <= max_stored_line_bytes) return text;
    std::size_t end = max_stored_line_bytes - cut_mark.size();
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // not inside a character
    return text.substr(0, end) + std::string(cut_mark);
}

}  // namespace

std::unique_ptr<HistoryStore> HistoryStore::open(const std::string& path, std::string& error) {
    // Made owner-only before SQLite opens it; SQLite's own side files take
    // the main file's permissions.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "impossibile aprire la cronologia";
        return nullptr;
    }
    ::fchmod(fd, 0600);
    ::close(fd);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : "impossibile aprire la cronologia";
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<HistoryStore> store(new HistoryStore(db));
    if (!store->exec("PRAGMA auto_vacuum=INCREMENTAL") || !store->exec("PRAGMA journal_mode=WAL") || !store->exec("PRAGMA synchronous=NORMAL") ||
        !store->exec("CREATE TABLE IF NOT EXISTS lines (id INTEGER PRIMARY KEY, shown_at INTEGER NOT NULL,"
                     " kind INTEGER NOT NULL, text TEXT NOT NULL)") ||
        !store->exec("CREATE INDEX IF NOT EXISTS lines_by_time ON lines (shown_at)")) {
        error = sqlite3_errmsg(db);
        return nullptr;
    }
    return store;
}

HistoryStore::HistoryStore(sqlite3* db) : db_(db) {}
HistoryStore::~HistoryStore() { sqlite3_close(db_); }

bool HistoryStore::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool HistoryStore::append(const std::vector<ShownLine>& lines) {
    if (lines.empty()) return true;
    if (!exec("BEGIN")) return false;
    Statement insert(db_, "INSERT INTO lines (shown_at, kind, text) VALUES (?, ?, ?)");
    bool ok = static_cast<bool>(insert);
    for (const ShownLine& line : lines) {
        if (!ok) break;
        std::string text = stored_text(line.text);
        sqlite3_bind_int64(insert.s, 1, line.shown_at_ms);
        sqlite3_bind_int(insert.s, 2, line.kind);
        sqlite3_bind_text(insert.s, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        ok = sqlite3_step(insert.s) == SQLITE_DONE;
        sqlite3_reset(insert.s);
    }
    return exec(ok ? "COMMIT" : "ROLLBACK") && ok;
}

std::vector<ShownLine> HistoryStore::last(std::size_t count) {
    std::vector<ShownLine> out;
    Statement q(db_, "SELECT shown_at, kind, text FROM lines ORDER BY id DESC LIMIT ?");
    if (!q) return out;
    sqlite3_bind_int64(q.s, 1, static_cast<sqlite3_int64>(count));
    while (sqlite3_step(q.s) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(q.s, 2));
        out.push_back({sqlite3_column_int64(q.s, 0), sqlite3_column_int(q.s, 1),
                       std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(q.s, 2)))});
    }
    return {out.rbegin(), out.rend()};
}

std::int64_t HistoryStore::count() {
    Statement q(db_, "SELECT count(*) FROM lines");
    return q && sqlite3_step(q.s) == SQLITE_ROW ? sqlite3_column_int64(q.s, 0) : 0;
}

std::int64_t HistoryStore::prune(std::int64_t before_ms, std::int64_t max_bytes) {
    std::int64_t gone = 0;
    Statement old(db_, "DELETE FROM lines WHERE shown_at < ?");
    if (old) {
        sqlite3_bind_int64(old.s, 1, before_ms);
        if (sqlite3_step(old.s) == SQLITE_DONE) gone += sqlite3_changes(db_);
    }
    // Past the file's bound: the oldest tenth at a time, until under it.
    for (;;) {
        Statement size(db_, "SELECT sum(length(CAST(text AS BLOB))) + 32 * count(*) FROM lines");
        if (!size || sqlite3_step(size.s) != SQLITE_ROW || sqlite3_column_int64(size.s, 0) <= max_bytes) break;
        Statement drop(db_, "DELETE FROM lines WHERE id IN (SELECT id FROM lines ORDER BY id LIMIT"
                            " max(1, (SELECT count(*) FROM lines) / 10))");
        if (!drop || sqlite3_step(drop.s) != SQLITE_DONE || sqlite3_changes(db_) == 0) break;
        gone += sqlite3_changes(db_);
    }
    if (gone > 0) exec("PRAGMA incremental_vacuum");
    return gone;
}

HistoryWriter::HistoryWriter(std::unique_ptr<HistoryStore> store)
    : store_(std::move(store)), thread_([this] { run(); }) {}

HistoryWriter::~HistoryWriter() {
    {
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
            last = stopping_;
            batch.swap(pending_);
        }
        if (store_) store_->append(batch);  // written outside the lock: adding never waits for the disk
        batch.clear();
    }
}

}  // namespace desk
