#pragma once
// How the chat view shows each kind of line: notices grey and slanted,
// private lines in a colour of their own, names in bold. The text itself,
// which assistive tools read, is the same for every look.

#include <QList>
#include <QString>
#include <QTextLayout>

#include "desk/core/chat_line.h"

namespace desk {

// What the chat view keeps of a line besides its text.
struct LineLook {
    ChatKind kind = ChatKind::status;
    bool plain = true;  // shown as it is: no kind of line
    int name_from = 0;  // the name's place in the text, in UTF-16 units
    int name_size = 0;
};

// A line's text and look.
struct LookedLine {
    QString text;
    LineLook look;
};
LookedLine looked_line(const ChatLine& line);

// The formats of a line of that look.
QList<QTextLayout::FormatRange> line_formats(const LineLook& look, int length);

}  // namespace desk
