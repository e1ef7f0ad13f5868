#include "hub/ui/console_text.h"

#include <algorithm>

#include "protocol/text.h"

namespace console {

std::string mask_only_message(const hub::HistoryEntry& entry) {
    if (entry.type != hub::MsgType::user) return entry.line;
    // Whatever the text holds (colons, a link), none of it shows: from the
    // entry, not from the line, the mask knows where the text begins.
    std::string_view line(entry.line);
    std::size_t at = std::min<std::size_t>(entry.text_at, line.size());
    std::string out(line.substr(0, at));
    out.append(proto::code_points(line.substr(at)) + (at > 0 ? 1 : 0), '*');
    return out;
}

std::string masked_stream_line(const hub::HistoryEntry& entry) {
    QString line = QString::fromStdString(proto::replace_forging(mask_only_message(entry), U' '));
    // Every control character is one UTF-16 unit.
    for (QChar& c : line)
        if (c.category() == QChar::Other_Control) c = u' ';
    return line.toStdString();
}

QString shown_line(const hub::HistoryEntry& entry, bool show_plain_messages) {
    return QString::fromStdString(show_plain_messages ? entry.line : mask_only_message(entry));
}

std::vector<QString> shown_lines(const std::vector<hub::HistoryEntry>& entries, bool show_plain_messages) {
    std::vector<QString> lines;
    lines.reserve(entries.size());
    for (const auto& e : entries) lines.push_back(shown_line(e, show_plain_messages));
    return lines;
}

QString dropped_lines_notice(std::size_t kept) {
    return QStringLiteral("--- Righe più vecchie rimosse: il log conserva solo le ultime %1 righe ---").arg(kept);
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
