#pragma once
// One running client per machine.

#include <optional>

#include "net/socket.h"

namespace desk {

// Holds 127.0.0.1:65432 for as long as the socket lives. When another client
// holds it: the warning dialog, and no value once it is dismissed.
std::optional<net::Socket> check_single_instance();

}  // namespace desk
