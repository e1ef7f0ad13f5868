// The lines only a desk that asked for them reads, and the desk's request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/catch_up.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    proto::CatchUpLine r = proto::read_catch_up_line(line);
    if (r.kind == proto::CatchUpKind::earlier) {
        // What was read, built again, reads the same.
        std::string again = proto::build_earlier(r.earlier);
        again.pop_back();
        proto::CatchUpLine twice = proto::read_catch_up_line(again);
        if (twice.kind != r.kind || twice.earlier.text != r.earlier.text || twice.earlier.sender != r.earlier.sender)
            __builtin_trap();
    }
    for (const auto& n : r.names)
        if (n.empty() || n.find(';') != std::string::npos) __builtin_trap();
    if (auto request = proto::read_catch_up_request(line); request && request->sealing_public.size() != 32)
        __builtin_trap();
    return 0;
}
