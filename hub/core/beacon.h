#pragma once
// The beacon: the relay's address broadcast on the LAN, for clients to find it.

#include <string>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "hub/core/outbox.h"

namespace hub {

// Every call on the strand it was made with.
class Beacon {
public:
    explicit Beacon(const Strand& strand) : socket_(strand), timer_(strand) {}

    // Broadcasts `text` now and then; without a socket the run goes on without it.
    void start(std::string text);
    void close();

private:
    void after(std::chrono::steady_clock::duration wait);
    void send();

    asio::basic_datagram_socket<asio::ip::udp, Strand> socket_;
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand> timer_;
    std::string text_;
    bool closed_ = false;
};

}  // namespace hub
