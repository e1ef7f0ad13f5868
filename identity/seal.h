#pragma once
// A text sealed to one desk: only the holder of the desk's sealing key opens
// it, so that a private message the relay keeps for an absent desk cannot be
// read from the relay's files or a backup of them. Each text gets a key of
// its own (X25519 with a fresh key pair, HKDF-SHA256), and AES-256-GCM
// tells a tampered text from a good one.

#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace identity {

// A sealing key's public half as its 32 raw bytes (what a desk hands the relay).
std::string sealing_public(const EVP_PKEY* key);

// Nothing when `recipient_public` is not a public key.
std::optional<std::string> seal(std::string_view recipient_public, std::string_view text);
// Nothing when the text was not sealed to this key or was changed since.
std::optional<std::string> open_sealed(EVP_PKEY* recipient, std::string_view sealed);

}  // namespace identity
