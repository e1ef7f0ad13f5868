#pragma once
// What a registered name and a relayed text may hold.

#include <cstddef>
#include <string>

namespace hub {

// A longer name would push its address out of sight in every user list.
inline constexpr std::size_t max_name_chars = 64;

// "|", ",", ";", control characters and the characters that forge a line or
// reorder one would break every client's user list and the sender's own
// identity: each becomes "_". The result is cut to max_name_chars characters.
std::string clean_name(const std::string& name);

// A line break or a bidirectional control inside a text would forge a line
// at every client: each becomes a blank.
std::string clean_text(std::string text);

}  // namespace hub
