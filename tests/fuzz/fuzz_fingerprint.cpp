// Fingerprints as typed into server.txt or an administrator's file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "identity/fingerprint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view typed(reinterpret_cast<const char*>(data), size);
    auto got = identity::parse_fingerprint(typed);
    if (!got) return 0;
    // Sixteen groups of four hex digits with fifteen single spaces between them: 64 + 15 = 79.
    if (got->size() != 79) __builtin_trap();
    for (std::size_t i = 0; i < got->size(); ++i) {
        char c = (*got)[i];
        // Spaces fall at indexes 4, 9 and so on up to 74; the last group ends at 78 with none
        // after it.
        bool ok = i % 5 == 4 ? c == ' ' : (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        if (!ok) __builtin_trap();
    }
    if (identity::parse_fingerprint(*got) != got) __builtin_trap();
    return 0;
}
