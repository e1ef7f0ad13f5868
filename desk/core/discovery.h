#pragma once
// Finding the relay: its broadcast beacon, and the fallback file server.txt.

#include <optional>
#include <string_view>

#include "desk/core/state.h"

namespace desk {

// The beacon listener: binds 0.0.0.0:5001 with address reuse and, on the
// network thread, keeps the current address up to date until stop_network.
// When the port cannot be bound it says so on standard output and returns
// false at once.
bool udp_listener(DeskState& state);

// What one datagram does to the current address. Anything that is not a
// beacon, bytes that are not UTF-8 among them, leaves it alone; a beacon
// without a readable port changes the host only.
void hear_beacon(DeskState& state, std::string_view datagram);

// The address in the first line of server.txt in the working directory, read
// afresh at every call: "host" or "host:port". No value when the file is
// missing, unreadable, blank or its port is not a whole number.
std::optional<ServerAddress> get_server_from_file();

}  // namespace desk
