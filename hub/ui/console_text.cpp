#include "hub/ui/console_text.h"

#include <algorithm>

#include "protocol/text.h"

namespace console {

std::string mask_only_message(std::string_view line) {
    auto colon = line.rfind(':');
    if (colon == std::string_view::npos) return std::string(line);
    std::string out(line.substr(0, colon));
    out += ": ";
    out.append(proto::code_points(line.substr(colon + 1)), '*');
    return out;
}

std::vector<QString> shown_lines(const std::vector<hub::HistoryEntry>& entries, bool show_plain_messages) {
    std::vector<QString> lines;
    lines.reserve(entries.size());
    for (const auto& e : entries) {
        bool masked = e.type == hub::MsgType::user && !show_plain_messages;
        lines.push_back(QString::fromStdString(masked ? mask_only_message(e.line) : e.line));
    }
    return lines;
}

std::vector<QString> user_list_rows(std::vector<proto::UserEntry> users) {
    struct Keyed {
        std::string key;
        const proto::UserEntry* user;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(users.size());
    for (const auto& u : users) keyed.push_back({proto::lower(u.name), &u});
    // std::string compares bytes as unsigned: the code point order of UTF-8.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<QString> rows;
    rows.reserve(keyed.size());
    for (const auto& k : keyed)
        rows.push_back(QString::fromStdString(k.user->name + " [" + k.user->ip + "]"));
    return rows;
}

}  // namespace console
