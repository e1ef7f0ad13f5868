#include "desk/core/users.h"

#include <algorithm>

#include "protocol/text.h"

namespace desk {

namespace {
bool known(const std::optional<std::string>& v) { return v && !v->empty(); }
}  // namespace

std::vector<proto::UserEntry> users_to_show(std::vector<proto::UserEntry> entries, const Identity& me) {
    if (known(me.my_name) && known(me.my_ip)) {
        std::erase_if(entries, [&](const proto::UserEntry& e) { return e.name == *me.my_name && e.ip == *me.my_ip; });
    }
    // UTF-8 byte order is code-point order, so plain string comparison will do.
    std::stable_sort(entries.begin(), entries.end(), [](const proto::UserEntry& a, const proto::UserEntry& b) {
        return proto::lower(a.name) < proto::lower(b.name);
    });
    return entries;
}

// A name that broke its row or turned its text around could pass for another user.
std::string user_row(const proto::UserEntry& entry) {
    return proto::replace_forging(entry.name, U'_') + " [" + proto::replace_forging(entry.ip, U'_') + "]";
}

std::vector<std::string> user_rows(const std::vector<proto::UserEntry>& entries) {
    std::vector<std::string> rows;
    rows.reserve(entries.size());
    for (const auto& e : entries) rows.push_back(user_row(e));
    return rows;
}

std::optional<std::string> name_of_row(std::string_view row) {
    std::string name = proto::trim(row.substr(0, row.find(" [")));
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace desk
