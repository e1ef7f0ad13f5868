// The relay's configuration file, as an administrator may leave it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hub/core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    hub::ConfigRead r = hub::read_config(text, "fuzz");
    const hub::RelayConfig& c = r.config;
    // Whatever the text holds, even nothing at all, the configuration that comes back must have a
    // nonzero port.
    if (c.port == 0) __builtin_trap();
    if (c.beacon_interval < hub::min_beacon_interval || c.beacon_interval > hub::max_beacon_interval) __builtin_trap();
    // An unset history length passes; one that is set must lie within both limits, the limits
    // themselves included.
    if (c.history_lines && (*c.history_lines < hub::min_history_lines || *c.history_lines > hub::max_history_lines))
        __builtin_trap();
    return 0;
}
