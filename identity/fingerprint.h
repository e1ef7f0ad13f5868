#pragma once
// A key's fingerprint: the SHA-256 of its public key (the DER
// SubjectPublicKeyInfo), shown as 16 groups of 4 upper-case hexadecimal digits
// so that two people can read it to each other.

#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace identity {

// "" when the key cannot be encoded.
std::string fingerprint(const EVP_PKEY* key);

// Reads a fingerprint as people copy it: upper or lower case, groups
// separated by blanks or colons, or none. nullopt unless exactly 64
// hexadecimal digits. Returns the shown form.
std::optional<std::string> parse_fingerprint(std::string_view text);

}  // namespace identity
