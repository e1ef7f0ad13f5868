// The same on every system: Asio does the socket work.
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "net/socket.h"

namespace net {

std::optional<std::string> local_address_probe() {
    // A datagram socket's connect only picks the route and the address it
    // would send from; nothing goes out.
    asio::io_context io;
    asio::ip::udp::socket s(io);
    std::error_code ec;
    s.connect({asio::ip::make_address_v4("10.255.255.255"), 1}, ec);
    if (ec) return std::nullopt;
    auto local = s.local_endpoint(ec);
    if (ec) return std::nullopt;
    return local.address().to_string();
}

}  // namespace net
