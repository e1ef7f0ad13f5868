#pragma once
// What the network library (standalone Asio) does not do: socket options it
// has no name for, the descriptor limit, processors and user names. One
// POSIX side (socket_posix.cpp) and one Windows side (socket_win.cpp).

#include <cstdint>
#include <optional>
#include <string>

namespace net {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// A connection's far end as the relay logs it.
struct Peer {
    std::string ip;  // dotted decimal
    std::uint16_t port = 0;
};

// A peer that vanished without a word (switched off, cable pulled) is noticed
// within dead_peer_seconds of silence: keep-alive probes after a quiet spell,
// and data that stays unacknowledged as long fails the connection too. False
// when the system refused an option (the connection still works without it).
inline constexpr int dead_peer_seconds = 40;
bool enable_keepalive(NativeSocket s);

// The address the system would send from towards 10.255.255.255 (sends nothing).
std::optional<std::string> local_address_probe();

// The login name of the current user as the system reports it ("" if unknown).
std::string login_name();
// The user's display name from the system's directory; "" where there is none.
std::string display_name();
// Raises the soft limit of open descriptors to the hard limit.
void raise_descriptor_limit();
// The processors this process may run on (its affinity), at least 1.
unsigned usable_processors();

}  // namespace net
