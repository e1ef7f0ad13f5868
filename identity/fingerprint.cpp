/*
 * Turns a key into a fingerprint people can read, and text they typed back into the same form.
 * Both ways end in shown, so the two results can be compared as plain strings.
 */
#include "identity/fingerprint.h"

#include <array>

#include <openssl/sha.h>
#include <openssl/x509.h>

namespace identity {
namespace {

constexpr std::size_t digits = 64;
constexpr std::size_t group = 4;

std::string shown(std::string_view hex) {
    std::string out;
    // 64 digits and 15 spaces: 64 + 64 / 4 - 1 = 79 characters.
    out.reserve(digits + digits / group - 1);
    for (std::size_t i = 0; i < hex.size(); ++i) {
        if (i > 0 && i % group == 0) out += ' ';
        out += hex[i];
    }
    return out;
}

}  // namespace

std::string fingerprint(const EVP_PKEY* key) {
    // Starting from null makes i2d_PUBKEY allocate the buffer, which is why it is released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int size = key ? i2d_PUBKEY(key, &der) : -1;
    if (size <= 0) return {};
    std::array<unsigned char, SHA256_DIGEST_LENGTH> hash{};
    SHA256(der, static_cast<std::size_t>(size), hash.data());
    OPENSSL_free(der);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char b : hash) {
        // High half first: the byte 0x3F becomes "3F".
        text += hex[b >> 4];
        text += hex[b & 0xF];
    }
    return shown(text);
}

std::optional<std::string> parse_fingerprint(std::string_view text) {
    std::string hex;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ':') continue;
        if (c >= '0' && c <= '9') hex += c;
        else if (c >= 'a' && c <= 'f') hex += static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'F') hex += c;
        else return std::nullopt;
        if (hex.size() > digits) return std::nullopt;
    }
    if (hex.size() != digits) return std::nullopt;
    return shown(hex);
}

}  // namespace identity
