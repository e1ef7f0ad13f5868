// The relay's file of bound names, as a damaged disk or a careless edit may leave it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hub/core/name_bindings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    hub::BindingsRead read = hub::read_bindings(text);
    if (read.bindings.size() > hub::max_bound_names) __builtin_trap();
    for (const auto& [key, b] : read.bindings)
        if (b.fingerprints.empty() || b.fingerprints.size() > hub::max_keys_per_name) __builtin_trap();
    // What the relay writes back, it reads back whole.
    hub::BindingsRead again = hub::read_bindings(hub::write_bindings(read.bindings));
    if (!again.problems.empty() || again.bindings.size() != read.bindings.size()) __builtin_trap();
    return 0;
}
