#pragma once
// Finding the relay: what a beacon does to the current address, and the
// fallback file server.txt. The listener itself is Session's (discovery.cpp).

#include <optional>
#include <string_view>

#include "desk/core/values.h"

namespace desk {

// The current address after one datagram. Anything that is not a beacon,
// bytes that are not UTF-8 among them, leaves it alone; a beacon without a
// readable port changes the host only.
ServerAddress heard_address(ServerAddress now, std::string_view datagram);

// An address written "host" or "host:port" (server.txt's first line, or
// what the IP entry holds), white space trimmed around each part; a host
// alone comes with port 5000. No value when blank or the port is not a
// whole number.
std::optional<ServerAddress> read_address_line(std::string_view line);

// The address in the first line of server.txt in the working directory, read
// afresh at every call: "host" or "host:port". No value when the file is
// missing, unreadable, blank or its port is not a whole number.
std::optional<ServerAddress> get_server_from_file();

}  // namespace desk
