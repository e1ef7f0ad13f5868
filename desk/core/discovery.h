#pragma once
// Finding the relay: its broadcast beacon, and the fallback file server.txt.

#include <optional>
#include <stop_token>
#include <string_view>

#include "desk/core/state.h"

namespace desk {

inline constexpr int beacon_wait_ms = 2000;

// The beacon listener: binds 0.0.0.0:5001 with address reuse and keeps the
// current address up to date for as long as it runs. The program never stops
// it; a stop request (tests, the end of main) ends it within moments.
void udp_listener(DeskState& state, std::stop_token stop = {});

// What one datagram does to the current address. Anything that is not a
// beacon, bytes that are not UTF-8 among them, leaves it alone; a beacon
// without a readable port changes the host only.
void hear_beacon(DeskState& state, std::string_view datagram);

// The address in the first line of server.txt in the working directory, read
// afresh at every call: "host" or "host:port". No value when the file is
// missing, unreadable, blank or its port is not a whole number.
std::optional<ServerAddress> get_server_from_file();

}  // namespace desk
