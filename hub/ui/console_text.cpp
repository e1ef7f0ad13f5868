#include "hub/ui/console_text.h"

#include "protocol/text.h"
#include "protocol/user_list.h"

namespace hub_ui {

std::string mask_only_message(const hub::HistoryEntry& entry) {
    if (!entry.is_message()) return hub::plain_line(entry);
    // Whatever the text holds (colons, a link), none of it shows: a "*" for
    // each of its characters and one for the blank before it.
    std::string out = hub::line_head(entry);
    out.append(proto::code_points(entry.text()) + 1, '*');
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
    return QString::fromStdString(show_plain_messages ? hub::plain_line(entry) : mask_only_message(entry));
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
    std::vector<QString> rows;
    rows.reserve(users.size());
    for (const auto& u : proto::sorted_users(std::move(users))) rows.push_back(QString::fromStdString(proto::user_row(u)));
    return rows;
}

}  // namespace hub_ui
