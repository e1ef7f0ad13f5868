/*
 * Lays out a chat line for display: line_parts cleans the names and text and splits them by kind,
 * and line_text joins the parts.
 */
#include "desk/core/chat_line.h"

#include "protocol/text.h"

namespace desk {

ChatLine system_line(std::string text) { return {.kind = ChatKind::system, .time = proto::now(), .text = std::move(text)}; }

std::string shown_name(std::string_view name) { return proto::replace_forging(name, U'_'); }
std::string shown_text(std::string_view text) { return proto::replace_forging(text, U' '); }

LineParts line_parts(const ChatLine& l) {
    LineParts p;
    p.head = l.time.empty() ? std::string() : "[" + l.time + "] ";
    const std::string text = shown_text(l.text);
    switch (l.kind) {
    case ChatKind::message: p.name = shown_name(l.sender), p.tail = ": " + text; break;
    case ChatKind::private_message: p.head += "[PRIVATO] ", p.name = shown_name(l.sender), p.tail = ": " + text; break;
    // The bracket opened in head closes in tail, leaving the name bare: target Anna and text ciao
    // join as "[PRIVATO A Anna] ciao", after any time.
    case ChatKind::private_sent: p.head += "[PRIVATO A ", p.name = shown_name(l.target), p.tail = "] " + text; break;
    case ChatKind::system: p.head += "[SISTEMA] ", p.tail = text; break;
    case ChatKind::status: p.tail = text; break;
    // The source goes into head, so name stays empty as for system and status lines.
    case ChatKind::debug: p.head += "[DEBUG " + shown_name(l.source) + "] ", p.tail = text; break;
    }
    return p;
}

std::string line_text(const ChatLine& l) {
    LineParts p = line_parts(l);
    return p.head + p.name + p.tail;
}

}  // namespace desk
