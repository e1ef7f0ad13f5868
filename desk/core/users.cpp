/*
 * Removes the entry matching both the client's name and address, provided neither is unset or
 * empty, then passes the rest on to be sorted.
 */
#include "desk/core/users.h"

#include "protocol/user_list.h"

namespace desk {

namespace {
bool known(const std::optional<std::string>& v) { return v && !v->empty(); }
}  // namespace

std::vector<proto::UserEntry> users_to_show(std::vector<proto::UserEntry> entries, const Identity& me) {
    if (known(me.my_name) && known(me.my_ip)) {
        std::erase_if(entries, [&](const proto::UserEntry& e) { return e.name == *me.my_name && e.ip == *me.my_ip; });
    }
    return proto::sorted_users(std::move(entries));
}

}  // namespace desk
