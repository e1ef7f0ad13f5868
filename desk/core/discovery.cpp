#include "desk/core/discovery.h"

#include <QFile>

#include <iostream>

#include "net/socket.h"
#include "protocol/messages.h"
#include "protocol/text.h"

namespace desk {

void hear_beacon(DeskState& state, std::string_view datagram) {
    proto::Beacon beacon = proto::read_beacon(datagram);
    if (beacon.kind == proto::BeaconKind::not_beacon) return;
    std::lock_guard lock(state.address_lock);
    state.address.ip = beacon.ip;
    if (beacon.kind == proto::BeaconKind::full) state.address.port = beacon.port;
}

void udp_listener(DeskState& state, std::stop_token stop) {
    net::UdpListenResult bound = net::udp_listen(proto::beacon_port, beacon_wait_ms);
    if (!bound.error.empty()) {
        std::cout << "UDP bind error: " << bound.error << std::endl;
        return;
    }
    const net::Socket& sock = bound.sock;
    std::stop_callback wake_on_stop(stop, [&sock] { net::wake(sock); });
    while (!stop.stop_requested()) {
        net::Datagram d = net::udp_receive(sock, proto::beacon_read_size);
        if (stop.stop_requested()) return;
        if (d.kind == net::RecvKind::timeout) continue;
        if (d.kind == net::RecvKind::error) return;
        // One stray datagram must not cost the client every later beacon.
        hear_beacon(state, d.bytes);
    }
}

namespace {

// The text before the first line end; a lone carriage return ends a line too.
std::string_view first_line(std::string_view text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

}  // namespace

std::optional<ServerAddress> get_server_from_file() {
    QFile file(QStringLiteral("server.txt"));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray bytes = file.readLine();
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    std::string_view raw = first_line(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (!proto::is_valid_utf8(raw)) return std::nullopt;
    std::string line = proto::trim(raw);
    if (line.empty()) return std::nullopt;

    auto colon = line.find(':');
    if (colon == std::string::npos) return ServerAddress{line, proto::chat_port};
    auto port = proto::parse_whole_number(std::string_view(line).substr(colon + 1));
    if (!port) return std::nullopt;
    return ServerAddress{proto::trim(std::string_view(line).substr(0, colon)), *port};
}

}  // namespace desk
