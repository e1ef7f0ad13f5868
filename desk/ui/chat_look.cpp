/*
 * Joins a chat line's parts into one text and works out the formats to paint it with. looked_line
 * records where the name lies, and line_formats turns that record into ranges kept within the
 * given length.
 */
#include "desk/ui/chat_look.h"

#include <QColor>
#include <QFont>

#include <algorithm>
#include <tuple>

namespace desk {

namespace {

const QColor notice_grey(0x6e, 0x6e, 0x6e);
const QColor private_colour(0x8a, 0x1f, 0x8e);

bool is_notice(ChatKind k) { return k == ChatKind::system || k == ChatKind::status || k == ChatKind::debug; }
bool is_private(ChatKind k) { return k == ChatKind::private_message || k == ChatKind::private_sent; }

}  // namespace

LookedLine looked_line(const ChatLine& line) {
    LineParts parts = line_parts(line);
    QString head = QString::fromStdString(parts.head);
    QString name = QString::fromStdString(parts.name);
    LookedLine out{head + name + QString::fromStdString(parts.tail), {}};
    // Sizes come from the QStrings, not the UTF-8 parts: "è" is two bytes there but one unit here,
    // and format ranges count units.
    out.look = {line.kind, false, int(head.size()), int(name.size())};
    return out;
}

QList<QTextLayout::FormatRange> line_formats(const LineLook& look, int length) {
    QList<QTextLayout::FormatRange> out;
    if (look.plain || length <= 0) return out;
    QTextCharFormat whole;
    if (is_notice(look.kind)) {
        whole.setForeground(notice_grey);
        whole.setFontItalic(true);
    }
    if (is_private(look.kind)) whole.setForeground(private_colour);
    // Without a name, `from` is the length and the first range covers the whole line. With length
    // 20, name_from 5 and name_size 4, the ranges are 0-5, 5-9 and 9-20.
    const int from = look.name_size > 0 ? std::clamp(look.name_from, 0, length) : length;
    const int to = std::clamp(from + look.name_size, from, length);
    QTextCharFormat name = whole;
    name.setFontWeight(QFont::Bold);
    // Side by side, never overlapping: before the name, the name, after it.
    for (auto [a, b, f] : {std::tuple{0, from, whole}, {from, to, name}, {to, length, whole}})
        if (b > a && f.propertyCount() > 0) out.append({a, b - a, f});
    return out;
}

}  // namespace desk
