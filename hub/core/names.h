#pragma once
// What a registered name and a relayed text may hold.

#include <string>

namespace hub {

// "|", ",", ";", control characters and the characters that forge a line or
// reorder one would break every client's user list and the sender's own
// identity: each becomes "_".
std::string clean_name(const std::string& name);

// A line break or a bidirectional control inside a text would forge a line
// at every client: each becomes a blank.
std::string clean_text(std::string text);

}  // namespace hub
