// Datagrams on the beacon port.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desk/core/discovery.h"
#include "protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Input longer than one beacon read is cut to that size before either reader sees it.
    std::string_view datagram(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, proto::beacon_read_size));
    auto now = desk::heard_address({}, datagram);
    auto b = proto::read_beacon(datagram);
    // Starting from an empty address, a datagram that is no beacon must leave no ip and the chat
    // port.
    if (b.kind == proto::BeaconKind::not_beacon && (now.ip || now.port != proto::chat_port)) __builtin_trap();
    if (b.kind != proto::BeaconKind::not_beacon && now.ip != b.ip) __builtin_trap();
    return 0;
}
