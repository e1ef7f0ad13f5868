#pragma once
// The files that tell a desk which relay to trust: server.txt beside the
// program (its first line the relay's address, its second the relay's key
// fingerprint) and the administrator's file for every user of a machine,
// in the same shape. One reader for both.

#include <optional>
#include <string>
#include <string_view>

namespace identity {

struct RelayFile {
    std::string address;                     // the first line, trimmed; "" when blank
    std::optional<std::string> fingerprint;  // the second line, in its shown form
    bool bad_fingerprint = false;            // a second line that is not a fingerprint
};

// Files larger than this are read no further: the two lines fit in far less.
inline constexpr std::size_t relay_file_max = 4096;

// Reads the bytes of such a file (only the first relay_file_max count). A
// second line that is blank or missing gives no fingerprint; one that is not
// a fingerprint gives none either and says so, so that a typo is reported
// rather than taken for "trust whoever answers".
RelayFile read_relay_file(std::string_view bytes);

}  // namespace identity
