#include "storage/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

namespace storage {

std::unique_ptr<Database> Database::open(const std::string& path, std::initializer_list<const char*> schema,
                                         std::string& error) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        if (fd >= 0) ::close(fd);
        error = "impossibile aprire " + path;
        return nullptr;
    }
    ::close(fd);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        error = path + ": " + (db ? sqlite3_errmsg(db) : "impossibile aprire");
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<Database> out(new Database(db));
    for (const char* sql : {"PRAGMA auto_vacuum=INCREMENTAL", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"})
        if (!out->exec(sql)) {
            error = path + ": " + sqlite3_errmsg(db);
            return nullptr;
        }
    for (const char* sql : schema)
        if (!out->exec(sql)) {
            error = path + ": " + sqlite3_errmsg(db);
            return nullptr;
        }
    return out;
}

Database::~Database() { sqlite3_close(db_); }

bool Database::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
std::int64_t Database::changes() const { return sqlite3_changes(db_); }
std::int64_t Database::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }
void Database::reclaim() { exec("PRAGMA incremental_vacuum"); }

Query::Query(Database& db, const char* sql) { sqlite3_prepare_v2(db.handle(), sql, -1, &s_, nullptr); }
Query::~Query() { sqlite3_finalize(s_); }

Query& Query::bind(int i, std::int64_t value) {
    sqlite3_bind_int64(s_, i, value);
    return *this;
}

Query& Query::bind(int i, std::string_view bytes) {
    sqlite3_bind_blob(s_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    return *this;
}

bool Query::next_row() { return s_ && sqlite3_step(s_) == SQLITE_ROW; }
bool Query::run() { return s_ && sqlite3_step(s_) == SQLITE_DONE; }
void Query::reset() { sqlite3_reset(s_); }
std::int64_t Query::integer(int column) const { return sqlite3_column_int64(s_, column); }

std::string Query::bytes(int column) const {
    const void* p = sqlite3_column_blob(s_, column);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s_, column)))
             : std::string();
}

}  // namespace storage
