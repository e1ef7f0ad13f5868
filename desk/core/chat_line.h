#pragma once
// A line of the chat view as fields: the core fills them, the window makes
// the text.

#include <string>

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

// The text the chat view shows for a line. A relay that is not ours may send
// line breaks and direction controls: names and texts lose them here, so
// nothing in them can forge a line or a sender.
std::string line_text(const ChatLine& line);

}  // namespace desk
