#pragma once
// The beacon: the relay's address broadcast on the LAN, for clients to find it.

#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

namespace hub {

class Beacon {
public:
    explicit Beacon(asio::io_context& io) : socket_(io), timer_(io) {}

    // Broadcasts `text` now and then; without a socket the run goes on without it.
    void start(std::string text);

private:
    void after(std::chrono::steady_clock::duration wait);
    void send();

    asio::ip::udp::socket socket_;
    asio::steady_timer timer_;
    std::string text_;
};

}  // namespace hub
