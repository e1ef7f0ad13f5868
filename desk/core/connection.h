#pragma once
// Connection control's fixed values, and the name the client joins under.
// The control itself is Session's (connection.cpp).

#include <string>

namespace desk {

inline constexpr int attempt_delay_ms = 800;
inline constexpr int reconnect_checks = 30;
// A LAN answers in milliseconds; a host that is off or filtered never does.
inline constexpr int connect_timeout_ms = 10'000;

// The user's display name from the system, or the login name.
std::string get_username();

}  // namespace desk
