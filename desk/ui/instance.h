#pragma once
// One running client per machine.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>

namespace desk {

// A listening socket that is never accepted on: its port is the guard.
struct InstanceGuard {
    asio::io_context io;
    asio::ip::tcp::acceptor held{io};
};

// Holds 127.0.0.1:65432 for as long as the guard lives. When another client
// holds it: the warning dialog, and no guard once it is dismissed.
std::unique_ptr<InstanceGuard> check_single_instance();

}  // namespace desk
