#include "desk/core/chat_line.h"

#include "protocol/text.h"

namespace desk {

ChatLine system_line(std::string text) { return {.kind = ChatKind::system, .time = proto::now(), .text = std::move(text)}; }

std::string shown_name(std::string_view name) { return proto::replace_forging(name, U'_'); }
std::string shown_text(std::string_view text) { return proto::replace_forging(text, U' '); }

std::string line_text(const ChatLine& l) {
    std::string out = l.time.empty() ? std::string() : "[" + l.time + "] ";
    switch (l.kind) {
    case ChatKind::message: out += shown_name(l.sender) + ": "; break;
    case ChatKind::private_message: out += "[PRIVATO] " + shown_name(l.sender) + ": "; break;
    case ChatKind::private_sent: out += "[PRIVATO A " + shown_name(l.target) + "] "; break;
    case ChatKind::system: out += "[SISTEMA] "; break;
    case ChatKind::status: break;
    case ChatKind::debug: out += "[DEBUG " + shown_name(l.source) + "] "; break;
    }
    return out + shown_text(l.text);
}

}  // namespace desk
