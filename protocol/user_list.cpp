#include "protocol/user_list.h"

#include <algorithm>

#include "protocol/text.h"

namespace proto {

std::vector<UserEntry> sorted_users(std::vector<UserEntry> users) {
    struct Keyed {
        std::string key;
        UserEntry* user;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(users.size());
    for (auto& u : users) keyed.push_back({lower(u.name), &u});
    // std::string compares bytes as unsigned: the code point order of UTF-8.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<UserEntry> sorted;
    sorted.reserve(users.size());
    for (auto& k : keyed) sorted.push_back(std::move(*k.user));
    return sorted;
}

std::string user_row(const UserEntry& user) {
    return replace_forging(user.name, U'_') + " [" + replace_forging(user.ip, U'_') + "]";
}

}  // namespace proto
