#include "hub/core/beacon.h"

#include "protocol/messages.h"

namespace hub {

using namespace std::chrono_literals;

namespace {

// First after half a second, then every 300 ms.
constexpr auto beacon_delay = 500ms;
constexpr auto beacon_interval = 300ms;

}  // namespace

void Beacon::start(std::string text) {
    std::error_code ec;
    socket_.open(asio::ip::udp::v4(), ec);
    if (!ec) socket_.set_option(asio::socket_base::broadcast(true), ec);
    if (ec) return;
    text_ = std::move(text);
    after(beacon_delay);
}

void Beacon::after(std::chrono::steady_clock::duration wait) {
    timer_.expires_after(wait);
    timer_.async_wait([this](std::error_code ec) {
        if (!ec) send();
    });
}

// A failed send ends the beacon; the run goes on without it.
void Beacon::send() {
    asio::ip::udp::endpoint to(asio::ip::address_v4::broadcast(), proto::beacon_port);
    socket_.async_send_to(asio::buffer(text_), to, [this](std::error_code ec, std::size_t) {
        if (!ec) after(beacon_interval);
    });
}

}  // namespace hub
