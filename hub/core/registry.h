#pragma once
// The registered users: who holds which name and address, in the order they
// joined, and the connections a broadcast goes to.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hub/core/outbox.h"
#include "protocol/messages.h"

namespace hub {

// Written on the run's I/O thread, read by the console's too: every method
// takes the registry's own lock for its table work and nothing else. It is
// never held across a socket call or the alias lookup; the history's lock may
// be taken under it, never the other way.
class Registry {
public:
    // Queues the newcomer's "YOU" under its name; false when it cannot.
    using Greet = std::function<bool(const std::string& name)>;

    // A join, in two steps under one hold of the lock, so that nothing meant
    // for the newcomer can come before its "YOU":
    //  1. registered: it is given `base`, or the first free "{base}_{i}",
    //     unless its address has a session already, and is greeted while
    //     nobody can find it yet;
    //  2. admitted: from then on private messages find it by name, and every
    //     broadcast and user list includes it.
    // Returns the name, or nothing when it was refused.
    std::optional<std::string> register_user(const ConnPtr& conn, const std::string& base, const std::string& ip,
                                             const Greet& greet);
    // Takes conn out of every table; its entry, if it was registered.
    std::optional<proto::UserEntry> remove(const Connection* conn);
    // Empties every table at once (a stop); who was registered.
    std::vector<proto::UserEntry> clear();

    ConnPtr find(const std::string& name);
    // The registered users in the order they joined.
    std::vector<proto::UserEntry> users();
    // The registered connections, in the order they joined, shared until the next change.
    std::shared_ptr<const std::vector<ConnPtr>> connections();
    // Both, taken together: a user list and whom it goes to.
    std::pair<std::vector<proto::UserEntry>, std::shared_ptr<const std::vector<ConnPtr>>> users_and_connections();

private:
    struct Record {
        ConnPtr conn;
        proto::UserEntry entry;
    };
    std::string free_name(const std::string& base) const;
    std::vector<proto::UserEntry> entries() const;
    std::shared_ptr<const std::vector<ConnPtr>> connections_locked();

    std::mutex lock_;
    std::vector<Record> joined_;                         // in the order of joining
    std::unordered_map<std::string, ConnPtr> by_name_;
    std::unordered_set<std::string> addresses_;          // one session per address
    // Built again by the first broadcast after a change, not by each change:
    // ten thousand joins in a row would copy it as many times.
    std::shared_ptr<const std::vector<ConnPtr>> connections_;  // null: to be built
};

}  // namespace hub
