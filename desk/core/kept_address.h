#pragma once
// The address the user typed into the IP entry, once a connection to it has
// worked: kept in the user's own settings, so the next start begins there.

#include <optional>
#include <string>

namespace desk {

// What the entry held at the last successful connection; none before the first.
std::optional<std::string> kept_address();
// Keeps `typed` (an address, or "auto") for the next start.
void keep_address(const std::string& typed);

}  // namespace desk
