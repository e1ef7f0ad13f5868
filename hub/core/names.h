#pragma once
// What a registered name and a relayed text may hold.

#include <string>

namespace hub {

// "|", ",", ";" and control characters would break every client's user list
// and the sender's own identity: each becomes "_".
std::string clean_name(const std::string& name);

// A line feed or carriage return inside a text would start a forged line at
// every client: each becomes a blank.
std::string clean_text(std::string text);

}  // namespace hub
