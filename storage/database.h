#pragma once
// An SQLite file that holds secrets: made owner-only before SQLite opens it
// (its side files take the main file's permissions), written ahead to a log
// so that a killed process loses no committed transaction, vacuumed as rows
// go. One owner uses it from one thread at a time.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace storage {

class Database {
public:
    // Opens or makes the file and runs `schema` (statements that may run at
    // every open); null with `error` set when any of it fails.
    static std::unique_ptr<Database> open(const std::string& path, std::initializer_list<const char*> schema,
                                          std::string& error);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    bool exec(const char* sql);
    std::int64_t changes() const;
    std::int64_t last_insert_id() const;
    // Gives the space of deleted rows back to the file system.
    void reclaim();
    sqlite3* handle() const { return db_; }

private:
    explicit Database(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

// One prepared statement. Binding counts from 1, columns from 0.
class Query {
public:
    Query(Database& db, const char* sql);
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    explicit operator bool() const { return s_ != nullptr; }
    Query& bind(int i, std::int64_t value);
    Query& bind(int i, std::string_view bytes);
    bool next_row();  // true while a row is there to read
    bool run();       // a statement that returns no rows; true when it ran
    void reset();
    std::int64_t integer(int column) const;
    std::string bytes(int column) const;

private:
    sqlite3_stmt* s_ = nullptr;
};

}  // namespace storage
