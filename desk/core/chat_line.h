#pragma once
// A line of the chat view as fields: the core fills them, the window makes
// the text.

#include <string>
#include <string_view>

namespace desk {

enum class ChatKind {
    message,          // sender said text to everyone
    private_message,  // sender said text to us alone
    private_sent,     // we said text to target alone
    system,           // a notice: the relay's, or of our connection
    status,           // the search for a relay, shown as it is
    debug,            // what went wrong, and where (source)
};

struct ChatLine {
    ChatKind kind = ChatKind::status;
    std::string time;  // "HH:MM:SS", or empty
    std::string sender;
    std::string target;
    std::string source;
    std::string text;
    bool operator==(const ChatLine&) const = default;
};

// A notice of the relay's or of our connection, with the time it is shown.
ChatLine system_line(std::string text);

// What a name and a text become wherever the client shows them (the chat
// view, notifications): a relay that is not ours may send line breaks and
// direction controls, which would forge a line or a sender.
std::string shown_name(std::string_view name);
std::string shown_text(std::string_view text);

// The text the chat view shows for a line, names and texts as shown_name and
// shown_text make them.
std::string line_text(const ChatLine& line);

// The same text in three parts, so a view can set the name apart: what comes
// before the name, the name (the sender or addressee; empty for lines
// without one), and the rest.
struct LineParts {
    std::string head, name, tail;
};
LineParts line_parts(const ChatLine& line);

}  // namespace desk
