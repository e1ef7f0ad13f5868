// server.txt and the administrator's trusted-relay file, as anyone may leave them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "identity/fingerprint.h"
#include "identity/relay_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    identity::RelayFile got = identity::read_relay_file(bytes);
    if (got.address.size() > identity::relay_file_max) __builtin_trap();
    if (got.address.find('\n') != std::string::npos) __builtin_trap();
    // A fingerprint handed back rules out the bad-fingerprint flag, and must already be in the
    // parser's own output form, so that parsing it again changes nothing. Having no fingerprint
    // passes with the flag either way.
    if (got.fingerprint && (got.bad_fingerprint || identity::parse_fingerprint(*got.fingerprint) != got.fingerprint))
        __builtin_trap();
    return 0;
}
