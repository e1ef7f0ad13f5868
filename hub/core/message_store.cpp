/*
 * Keeps relayed messages and the presence of names in two SQLite tables behind one database
 * handle. Messages enter through append, which numbers them and trims private backlogs inside one
 * transaction; public_after and private_for read them back by comparing those ids with the
 * caller's after_id. prune later removes what is past its age or the total size. Presence rows are
 * written whole under their name key and read back singly or by last-seen time.
 */
#include "hub/core/message_store.h"

#include <set>

#include "storage/database.h"

namespace hub {

using storage::Query;

std::unique_ptr<MessageStore> MessageStore::open(const std::string& path, std::string& error, StoreBounds bounds) {
    // Each statement is IF NOT EXISTS, so opening an existing file keeps its rows. AUTOINCREMENT
    // keeps SQLite from reusing the ids of deleted rows: an after_id remembered from before a
    // prune still sorts below every later message. The partial index serves the lookups by
    // recipient, which must repeat is_private = 1 to use it.
    auto db = storage::Database::open(
        path,
        {"CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, at_ms INTEGER NOT NULL,"
         " is_private INTEGER NOT NULL, sender BLOB NOT NULL, recipient BLOB NOT NULL, text BLOB NOT NULL)",
         "CREATE INDEX IF NOT EXISTS private_by_recipient ON messages (recipient, id) WHERE is_private = 1",
         "CREATE TABLE IF NOT EXISTS presence (name_key BLOB PRIMARY KEY, name BLOB NOT NULL,"
         " last_seen INTEGER NOT NULL, last_id INTEGER NOT NULL, sealing BLOB NOT NULL)"},
        error);
    if (!db) return nullptr;
    return std::unique_ptr<MessageStore>(new MessageStore(std::move(db), bounds));
}

MessageStore::MessageStore(std::unique_ptr<storage::Database> db, StoreBounds bounds)
    : db_(std::move(db)), bounds_(bounds) {}
MessageStore::~MessageStore() = default;

// An empty round succeeds without opening a transaction. Ids written into the vector are
// meaningful only when this returns true, since a rollback removes their rows.
bool MessageStore::append(std::vector<StoredMessage>& messages) {
    if (messages.empty()) return true;
    if (!db_->exec("BEGIN")) return false;
    bool ok = true;
    std::set<std::string> recipients;
    {
        Query insert(*db_, "INSERT INTO messages (at_ms, is_private, sender, recipient, text) VALUES (?, ?, ?, ?, ?)");
        ok = static_cast<bool>(insert);
        for (StoredMessage& m : messages) {
            if (!ok) break;
            // Zero marks a message that has no row. One with an oversized text keeps it and does
            // not make the round fail.
            m.id = 0;
            if (m.text.size() > bounds_.max_text_bytes) continue;  // not kept: relayed all the same
            insert.bind(1, m.at_ms).bind(2, std::int64_t{m.is_private}).bind(3, m.sender).bind(4, m.recipient);
            ok = insert.bind(5, m.text).run();
            // SQLite takes new bindings only on a statement that has been reset, and this one is
            // run again for the next message.
            insert.reset();
            if (ok) m.id = db_->last_insert_id();
            // A set, so that a recipient with several messages in the round is trimmed once.
            if (m.is_private) recipients.insert(m.recipient);
        }
    }
    // Past its bound, an absent name's oldest private messages go.
    for (const std::string& r : recipients) {
        if (!ok) break;
        // Keeps the highest ids: with a bound of 1000 and 1003 rows for a name, the three lowest
        // go.
        Query trim(*db_,
                   "DELETE FROM messages WHERE is_private = 1 AND recipient = ?1 AND id NOT IN"
                   " (SELECT id FROM messages WHERE is_private = 1 AND recipient = ?1 ORDER BY id DESC LIMIT ?2)");
        ok = trim.bind(1, r).bind(2, static_cast<std::int64_t>(bounds_.max_private_per_name)).run();
    }
    // One failed insert or trim undoes the whole round, so no part of it stays stored.
    if (!db_->exec(ok ? "COMMIT" : "ROLLBACK")) return false;
    return ok;
}

namespace {

// Columns are read by position: both callers must select id, at_ms, is_private, sender, recipient,
// text in this order.
std::vector<StoredMessage> read_messages(Query& q) {
    std::vector<StoredMessage> out;
    while (q.next_row())
        out.push_back({q.integer(0), q.integer(1), q.integer(2) != 0, q.bytes(3), q.bytes(4), q.bytes(5)});
    return out;
}

// Needs a query already moved onto a row, with its columns in the order of the fields of Presence.
Presence read_presence(const Query& q) { return {q.bytes(0), q.bytes(1), q.integer(2), q.integer(3), q.bytes(4)}; }

}  // namespace

std::vector<StoredMessage> MessageStore::public_after(std::int64_t after_id, std::int64_t since_ms, std::size_t limit) {
    // The inner query picks the newest rows, the outer one puts them back in order. With ids 1 to
    // 10, after_id 2 and limit 3 it picks 10, 9, 8 and returns 8, 9, 10; 3 to 7 are left out.
    Query q(*db_,
            "SELECT * FROM (SELECT id, at_ms, is_private, sender, recipient, text FROM messages"
            " WHERE is_private = 0 AND id > ? AND at_ms >= ? ORDER BY id DESC LIMIT ?) ORDER BY id");
    q.bind(1, after_id).bind(2, since_ms).bind(3, static_cast<std::int64_t>(limit));
    return read_messages(q);
}

std::vector<StoredMessage> MessageStore::private_for(const std::string& recipient, std::int64_t after_id,
                                                     std::size_t limit) {
    Query q(*db_,
            "SELECT * FROM (SELECT id, at_ms, is_private, sender, recipient, text FROM messages"
            " WHERE is_private = 1 AND recipient = ? AND id > ? ORDER BY id DESC LIMIT ?) ORDER BY id");
    // The recipient is compared byte for byte, so it must come in the lower-cased form that was
    // stored.
    q.bind(1, recipient).bind(2, after_id).bind(3, static_cast<std::int64_t>(limit));
    return read_messages(q);
}

std::int64_t MessageStore::last_id() {
    // max over an empty table is NULL, which coalesce turns into 0.
    Query q(*db_, "SELECT coalesce(max(id), 0) FROM messages");
    return q.next_row() ? q.integer(0) : 0;
}

void MessageStore::set_presence(const Presence& p) {
    // Replaces the whole row of an existing name_key, so the caller fills in every field, not just
    // the changed ones.
    Query q(*db_, "INSERT OR REPLACE INTO presence (name_key, name, last_seen, last_id, sealing) VALUES (?, ?, ?, ?, ?)");
    q.bind(1, p.name_key).bind(2, p.name).bind(3, p.last_seen_ms).bind(4, p.last_id).bind(5, p.sealing_public).run();
}

std::optional<Presence> MessageStore::presence(const std::string& name_key) {
    Query q(*db_, "SELECT name_key, name, last_seen, last_id, sealing FROM presence WHERE name_key = ?");
    q.bind(1, name_key);
    if (!q.next_row()) return std::nullopt;
    return read_presence(q);
}

std::vector<Presence> MessageStore::present_since(std::int64_t since_ms) {
    Query q(*db_,
            "SELECT name_key, name, last_seen, last_id, sealing FROM presence WHERE last_seen >= ? ORDER BY name_key");
    q.bind(1, since_ms);
    std::vector<Presence> out;
    while (q.next_row()) out.push_back(read_presence(q));
    return out;
}

// The returned count covers messages only; expired presence rows are not in it.
std::int64_t MessageStore::prune(std::int64_t now_ms) {
    std::int64_t gone = 0;
    auto run = [&](const char* sql, std::int64_t before) {
        Query q(*db_, sql);
        // The count belongs to the latest statement, so it is read before another one runs.
        if (q.bind(1, before).run()) gone += db_->changes();
    };
    // A message exactly as old as the bound stays; one a millisecond older goes.
    run("DELETE FROM messages WHERE is_private = 0 AND at_ms < ?", now_ms - bounds_.public_keep_ms);
    run("DELETE FROM messages WHERE is_private = 1 AND at_ms < ?", now_ms - bounds_.private_keep_ms);
    Query(*db_, "DELETE FROM presence WHERE last_seen < ?").bind(1, now_ms - bounds_.presence_keep_ms).run();
    // Past the file's bound: the oldest tenth at a time.
    for (;;) {
        // Measures the stored fields plus 48 bytes a row, not the file's size on disk. It is
        // summed again after each deletion.
        Query size(*db_,
                   "SELECT coalesce(sum(length(sender) + length(recipient) + length(text) + 48), 0) FROM messages");
        if (!size.next_row() || size.integer(0) <= bounds_.max_bytes) break;
        // Goes by id alone, public and private alike. Of 25 rows 2 go; of 9 the division gives 0,
        // so max makes it 1 and the loop still advances.
        Query drop(*db_, "DELETE FROM messages WHERE id IN (SELECT id FROM messages ORDER BY id LIMIT"
                         " max(1, (SELECT count(*) FROM messages) / 10))");
        // Without this stop, a deletion that fails or removes nothing would repeat for ever.
        if (!drop.run() || db_->changes() == 0) break;
        gone += db_->changes();
    }
    if (gone > 0) db_->reclaim();
    return gone;
}

}  // namespace hub
