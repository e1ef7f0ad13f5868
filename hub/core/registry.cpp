/*
 * Keeps the join-ordered records, the name lookup and the set of addresses in step by changing
 * them together under one lock. Each change also drops the cached connection list, which the next
 * reader builds again from the records. The helpers that take no lock run with it already held, as
 * the mutex is not recursive.
 */
#include "hub/core/registry.h"

#include <algorithm>

namespace hub {

std::string Registry::free_name(const std::string& base) const {
    if (!by_name_.contains(base)) return base;
    // With "anna" and "anna_1" taken, this gives "anna_2"; a suffix freed by a leave is used
    // again.
    for (long i = 1;; ++i) {
        std::string candidate = base + "_" + std::to_string(i);
        if (!by_name_.contains(candidate)) return candidate;
    }
}

std::optional<std::string> Registry::register_user(const ConnPtr& conn, const std::string& base, const std::string& ip,
                                                   const Greet& greet) {
    std::lock_guard g(lock_);
    if (addresses_.contains(ip)) return std::nullopt;
    std::string name = free_name(base);
    // No table has changed yet, so a failed greeting needs no undoing. The lock is held here:
    // greet must not call back into the registry.
    if (!greet(name)) return std::nullopt;
    joined_.push_back({conn, {name, ip}});
    by_name_[name] = conn;
    addresses_.insert(ip);
    connections_.reset();
    return name;
}

std::optional<proto::UserEntry> Registry::remove(const Connection* conn) {
    std::lock_guard g(lock_);
    auto it = std::find_if(joined_.begin(), joined_.end(), [&](const Record& r) { return r.conn.get() == conn; });
    if (it == joined_.end()) return std::nullopt;
    // Copied first: the erase destroys the record, and its address and name are still needed
    // below.
    proto::UserEntry entry = it->entry;
    joined_.erase(it);
    addresses_.erase(entry.ip);
    connections_.reset();
    auto named = by_name_.find(entry.name);
    if (named != by_name_.end() && named->second.get() == conn) by_name_.erase(named);
    return entry;
}

std::vector<proto::UserEntry> Registry::clear() {
    std::lock_guard g(lock_);
    auto users = entries();
    joined_.clear();
    by_name_.clear();
    addresses_.clear();
    // Drops only the registry's reference; a broadcast still holding the old list keeps it, and
    // its connections, alive.
    connections_.reset();
    return users;
}

ConnPtr Registry::find(const std::string& name) {
    std::lock_guard g(lock_);
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
}

std::vector<proto::UserEntry> Registry::users() {
    std::lock_guard g(lock_);
    return entries();
}

std::shared_ptr<const std::vector<ConnPtr>> Registry::connections() {
    std::lock_guard g(lock_);
    return connections_locked();
}

std::pair<std::vector<proto::UserEntry>, std::shared_ptr<const std::vector<ConnPtr>>> Registry::users_and_connections() {
    std::lock_guard g(lock_);
    return {entries(), connections_locked()};
}

std::vector<proto::UserEntry> Registry::entries() const {
    std::vector<proto::UserEntry> out;
    out.reserve(joined_.size());
    for (const auto& r : joined_) out.push_back(r.entry);
    return out;
}

std::shared_ptr<const std::vector<ConnPtr>> Registry::connections_locked() {
    if (!connections_) {
        std::vector<ConnPtr> all;
        all.reserve(joined_.size());
        for (const auto& r : joined_) all.push_back(r.conn);
        connections_ = std::make_shared<const std::vector<ConnPtr>>(std::move(all));
    }
    return connections_;
}

}  // namespace hub
