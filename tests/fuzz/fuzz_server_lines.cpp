// What the relay sends a client: line assembly across reads and each line's reading.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/messages.h"
#include "protocol/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses where reads end, the rest is the stream.
    std::size_t step = data[0] % 64 + 1;
    std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
    proto::LineAssembler lines;
    for (std::size_t at = 0; at < all.size(); at += step) {
        lines.feed(all.substr(at, step));
        while (auto line = lines.next_line()) {
            if (!proto::is_valid_utf8(*line) || line->empty() || line->find('\n') != std::string::npos) __builtin_trap();
            auto r = proto::read_server_line(*line);
            if ((r.kind == proto::ServerKind::malformed) == r.error.empty()) __builtin_trap();
            for (const auto& u : r.users)
                if (u.name.find_first_of(",;") != std::string::npos) __builtin_trap();
        }
    }
    return 0;
}
