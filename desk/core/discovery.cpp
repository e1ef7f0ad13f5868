#include "desk/core/discovery.h"

#include <QFile>

#include <iostream>

#include "desk/core/network.h"
#include "desk/core/session.h"
#include "protocol/messages.h"
#include "protocol/text.h"

namespace desk {

ServerAddress heard_address(ServerAddress now, std::string_view datagram) {
    proto::Beacon beacon = proto::read_beacon(datagram);
    if (beacon.kind == proto::BeaconKind::not_beacon) return now;
    now.ip = beacon.ip;
    if (beacon.kind == proto::BeaconKind::full) now.port = beacon.port;
    return now;
}

void Session::hear_beacon(std::string_view datagram) {
    if (proto::read_beacon(datagram).kind == proto::BeaconKind::not_beacon) return;
    {
        std::lock_guard lock(address_lock_);
        address_ = heard_address(address_, datagram);
    }
    // Not after "Disconnetti": only while the loop waits to try again.
    if (link_ == Link::waiting_to_retry && beacon_may_start_.exchange(false)) request_attempt({Link::waiting_to_retry});
}

// Network thread. Ends when the socket is closed (stop) or fails.
void Session::listen_for_beacons(std::shared_ptr<BeaconSocket> b) {
    b->sock.async_receive(asio::buffer(b->buf), [this, b](const asio::error_code& ec, std::size_t n) {
        // A datagram longer than the buffer is cut, and heard as it is.
        if (ec && ec != asio::error::message_size) return;
        // One stray datagram must not cost the client every later beacon.
        hear_beacon(std::string_view(b->buf.data(), n));
        listen_for_beacons(std::move(b));
    });
}

bool Session::start_beacon_listener() {
    auto b = std::make_shared<BeaconSocket>(network_->io());
    asio::error_code ec;
    b->sock.open(asio::ip::udp::v4(), ec);
    if (!ec) b->sock.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) b->sock.bind({asio::ip::address_v4::any(), proto::beacon_port}, ec);
    if (ec) {
        std::cout << "UDP bind error: " << ec.message() << std::endl;
        return false;
    }
    beacons_ = b;
    network_->post([this, b] { listen_for_beacons(b); });
    return true;
}

namespace {

// The text before the first line end; a lone carriage return ends a line too.
std::string_view first_line(std::string_view text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

}  // namespace

std::optional<ServerAddress> read_address_line(std::string_view text) {
    std::string line = proto::trim(text);
    if (line.empty()) return std::nullopt;
    auto colon = line.find(':');
    if (colon == std::string::npos) return ServerAddress{line, proto::chat_port};
    auto port = proto::parse_whole_number(std::string_view(line).substr(colon + 1));
    if (!port) return std::nullopt;
    return ServerAddress{proto::trim(std::string_view(line).substr(0, colon)), *port};
}

std::optional<ServerAddress> get_server_from_file() {
    QFile file(QStringLiteral("server.txt"));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray bytes = file.readLine();
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    std::string_view raw = first_line(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (!proto::is_valid_utf8(raw)) return std::nullopt;
    return read_address_line(raw);
}

}  // namespace desk
