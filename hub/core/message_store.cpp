#include "hub/core/message_store.h"

#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

namespace hub {

struct Query {
    sqlite3_stmt* s = nullptr;
    Query(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    ~Query() { sqlite3_finalize(s); }
    explicit operator bool() const { return s != nullptr; }
    Query& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(s, i, v);
        return *this;
    }
    Query& bind(int i, const std::string& v) {
        sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    bool step_done() { return s && sqlite3_step(s) == SQLITE_DONE; }
    std::string blob(int i) {
        const void* p = sqlite3_column_blob(s, i);
        return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
                 : std::string();
    }
};

std::unique_ptr<MessageStore> MessageStore::open(const std::string& path, std::string& error, StoreBounds bounds) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "impossibile aprire l'archivio dei messaggi";
        return nullptr;
    }
    ::fchmod(fd, 0600);
    ::close(fd);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : "impossibile aprire l'archivio dei messaggi";
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<MessageStore> store(new MessageStore(db, bounds));
    const char* schema[] = {
        "PRAGMA auto_vacuum=INCREMENTAL",
        "PRAGMA journal_mode=WAL",
        "PRAGMA synchronous=NORMAL",
        "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, at_ms INTEGER NOT NULL,"
        " is_private INTEGER NOT NULL, sender BLOB NOT NULL, recipient BLOB NOT NULL, text BLOB NOT NULL)",
        "CREATE INDEX IF NOT EXISTS private_by_recipient ON messages (recipient, id) WHERE is_private = 1",
        "CREATE TABLE IF NOT EXISTS presence (name_key BLOB PRIMARY KEY, name BLOB NOT NULL,"
        " last_seen INTEGER NOT NULL, last_id INTEGER NOT NULL, sealing BLOB NOT NULL)",
    };
    for (const char* sql : schema)
        if (!store->exec(sql)) {
            error = sqlite3_errmsg(db);
            return nullptr;
        }
    return store;
}

MessageStore::MessageStore(sqlite3* db, StoreBounds bounds) : db_(db), bounds_(bounds) {}
MessageStore::~MessageStore() { sqlite3_close(db_); }

bool MessageStore::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool MessageStore::append(std::vector<StoredMessage>& messages) {
    if (messages.empty()) return true;
    if (!exec("BEGIN")) return false;
    bool ok = true;
    std::set<std::string> recipients;
    {
        Query insert(db_, "INSERT INTO messages (at_ms, is_private, sender, recipient, text) VALUES (?, ?, ?, ?, ?)");
        ok = static_cast<bool>(insert);
        for (StoredMessage& m : messages) {
            if (!ok) break;
            m.id = 0;
            if (m.text.size() > bounds_.max_text_bytes) continue;  // not kept: relayed all the same
            insert.bind(1, m.at_ms).bind(2, m.is_private ? 1 : 0).bind(3, m.sender).bind(4, m.recipient).bind(5, m.text);
            ok = insert.step_done();
            sqlite3_reset(insert.s);
            if (ok) m.id = sqlite3_last_insert_rowid(db_);
            if (m.is_private) recipients.insert(m.recipient);
        }
    }
    // Past its bound, an absent name's oldest private messages go.
    for (const std::string& r : recipients) {
        if (!ok) break;
        Query trim(db_,
                   "DELETE FROM messages WHERE is_private = 1 AND recipient = ?1 AND id NOT IN"
                   " (SELECT id FROM messages WHERE is_private = 1 AND recipient = ?1 ORDER BY id DESC LIMIT ?2)");
        ok = trim.bind(1, r).bind(2, static_cast<std::int64_t>(bounds_.max_private_per_name)).step_done();
    }
    if (!exec(ok ? "COMMIT" : "ROLLBACK")) return false;
    return ok;
}

std::vector<StoredMessage> MessageStore::read_messages(Query& q) {
    std::vector<StoredMessage> out;
    while (q && sqlite3_step(q.s) == SQLITE_ROW)
        out.push_back({sqlite3_column_int64(q.s, 0), sqlite3_column_int64(q.s, 1), sqlite3_column_int(q.s, 2) != 0,
                       q.blob(3), q.blob(4), q.blob(5)});
    return out;
}

std::vector<StoredMessage> MessageStore::public_after(std::int64_t after_id, std::int64_t since_ms, std::size_t limit) {
    Query q(db_,
            "SELECT * FROM (SELECT id, at_ms, is_private, sender, recipient, text FROM messages"
            " WHERE is_private = 0 AND id > ? AND at_ms >= ? ORDER BY id DESC LIMIT ?) ORDER BY id");
    q.bind(1, after_id).bind(2, since_ms).bind(3, static_cast<std::int64_t>(limit));
    return read_messages(q);
}

std::vector<StoredMessage> MessageStore::private_for(const std::string& recipient, std::int64_t after_id,
                                                     std::size_t limit) {
    Query q(db_,
            "SELECT * FROM (SELECT id, at_ms, is_private, sender, recipient, text FROM messages"
            " WHERE is_private = 1 AND recipient = ? AND id > ? ORDER BY id DESC LIMIT ?) ORDER BY id");
    q.bind(1, recipient).bind(2, after_id).bind(3, static_cast<std::int64_t>(limit));
    return read_messages(q);
}

std::int64_t MessageStore::last_id() {
    Query q(db_, "SELECT coalesce(max(id), 0) FROM messages");
    return q && sqlite3_step(q.s) == SQLITE_ROW ? sqlite3_column_int64(q.s, 0) : 0;
}

void MessageStore::set_presence(const Presence& p) {
    Query q(db_, "INSERT OR REPLACE INTO presence (name_key, name, last_seen, last_id, sealing) VALUES (?, ?, ?, ?, ?)");
    q.bind(1, p.name_key).bind(2, p.name).bind(3, p.last_seen_ms).bind(4, p.last_id).bind(5, p.sealing_public).step_done();
}

std::optional<Presence> MessageStore::presence(const std::string& name_key) {
    Query q(db_, "SELECT name_key, name, last_seen, last_id, sealing FROM presence WHERE name_key = ?");
    q.bind(1, name_key);
    if (!q || sqlite3_step(q.s) != SQLITE_ROW) return std::nullopt;
    return Presence{q.blob(0), q.blob(1), sqlite3_column_int64(q.s, 2), sqlite3_column_int64(q.s, 3), q.blob(4)};
}

std::vector<Presence> MessageStore::present_since(std::int64_t since_ms) {
    Query q(db_,
            "SELECT name_key, name, last_seen, last_id, sealing FROM presence WHERE last_seen >= ? ORDER BY name_key");
    q.bind(1, since_ms);
    std::vector<Presence> out;
    while (q && sqlite3_step(q.s) == SQLITE_ROW)
        out.push_back({q.blob(0), q.blob(1), sqlite3_column_int64(q.s, 2), sqlite3_column_int64(q.s, 3), q.blob(4)});
    return out;
}

std::int64_t MessageStore::prune(std::int64_t now_ms) {
    std::int64_t gone = 0;
    auto run = [&](const char* sql, std::int64_t before) {
        Query q(db_, sql);
        if (q.bind(1, before).step_done()) gone += sqlite3_changes(db_);
    };
    run("DELETE FROM messages WHERE is_private = 0 AND at_ms < ?", now_ms - bounds_.public_keep_ms);
    run("DELETE FROM messages WHERE is_private = 1 AND at_ms < ?", now_ms - bounds_.private_keep_ms);
    Query(db_, "DELETE FROM presence WHERE last_seen < ?").bind(1, now_ms - bounds_.presence_keep_ms).step_done();
    // Past the file's bound: the oldest tenth at a time.
    for (;;) {
        Query size(db_, "SELECT coalesce(sum(length(sender) + length(recipient) + length(text) + 48), 0) FROM messages");
        if (!size || sqlite3_step(size.s) != SQLITE_ROW || sqlite3_column_int64(size.s, 0) <= bounds_.max_bytes) break;
        Query drop(db_, "DELETE FROM messages WHERE id IN (SELECT id FROM messages ORDER BY id LIMIT"
                        " max(1, (SELECT count(*) FROM messages) / 10))");
        if (!drop.step_done() || sqlite3_changes(db_) == 0) break;
        gone += sqlite3_changes(db_);
    }
    if (gone > 0) exec("PRAGMA incremental_vacuum");
    return gone;
}

}  // namespace hub
