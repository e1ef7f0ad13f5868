/*
 * Encrypts a text to an X25519 public key so that the matching private key opens it. A sealed text
 * is a version byte, a one-time public key, a nonce, the ciphertext and a tag, in that order. seal
 * and open_sealed reach the same AES-256-GCM key from opposite halves of the two key pairs,
 * through shared_secret and then text_key, so a change to either step or to the layout must be
 * made on both sides. Nothing here identifies the sender: anyone who has the public key can seal.
 */
#include "identity/seal.h"

#include <array>
#include <memory>

#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "identity/key.h"

namespace identity {
namespace {

constexpr unsigned char version = 1;
constexpr std::size_t key_bytes = 32, nonce_bytes = 12, tag_bytes = 16;
// 1 + 32 + 12 = 45 bytes before the ciphertext. With the 16-byte tag, an empty text seals to 61
// bytes.
constexpr std::size_t head_bytes = 1 + key_bytes + nonce_bytes;

struct CtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// One side's private key with the other's public key gives the same 32 bytes as the reverse
// pairing, which lets the recipient repeat the sender's result.
std::optional<std::array<unsigned char, key_bytes>> shared_secret(EVP_PKEY* own, EVP_PKEY* peer) {
    std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new(own, nullptr));
    std::array<unsigned char, key_bytes> out{};
    std::size_t size = out.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &size) <= 0 || size != key_bytes)
        return std::nullopt;
    return out;
}

// The text's own key, from the shared secret and both public halves.
std::optional<std::array<unsigned char, key_bytes>> text_key(const std::array<unsigned char, key_bytes>& secret,
                                                             std::string_view ephemeral, std::string_view recipient) {
    // Both sides must join the halves in this order, the one-time key first, or they derive
    // different keys.
    std::string salt = std::string(ephemeral) + std::string(recipient);
    // This label is part of the key derivation: changing it makes texts sealed earlier impossible
    // to open. Its terminating zero is left out by the sizeof info - 1 below.
    static constexpr char info[] = "quorvo sealed text 1";
    std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    std::array<unsigned char, key_bytes> out{};
    std::size_t size = out.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), bytes(salt), static_cast<int>(salt.size())) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), secret.data(), static_cast<int>(secret.size())) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info), sizeof info - 1) <= 0 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &size) <= 0)
        return std::nullopt;
    return out;
}

Key public_key(std::string_view raw) {
    if (raw.size() != key_bytes) return nullptr;
    return Key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(raw), raw.size()));
}

}  // namespace

std::string sealing_public(const EVP_PKEY* key) {
    std::string out(key_bytes, '\0');
    std::size_t size = out.size();
    if (!key || EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &size) != 1 ||
        size != key_bytes)
        return {};
    return out;
}

std::optional<std::string> seal(std::string_view recipient_public, std::string_view text) {
    Key recipient = public_key(recipient_public);
    // A new pair for each call, so sealing the same text twice gives different results. The
    // private half is freed on return, and the sender cannot reopen the text with it.
    Key ephemeral(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!recipient || !ephemeral) return std::nullopt;
    std::string ephemeral_public = sealing_public(ephemeral.get());
    auto secret = shared_secret(ephemeral.get(), recipient.get());
    auto key = secret ? text_key(*secret, ephemeral_public, recipient_public) : std::nullopt;
    if (!key) return std::nullopt;

    std::string out(head_bytes + text.size() + tag_bytes, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    o[0] = version;
    std::copy(ephemeral_public.begin(), ephemeral_public.end(), out.begin() + 1);
    unsigned char* nonce = o + 1 + key_bytes;
    // The nonce is drawn straight into its place in the output, where open_sealed reads it back.
    if (RAND_bytes(nonce, nonce_bytes) != 1) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> c(EVP_CIPHER_CTX_new());
    int n = 0, last = 0;
    // The null output marks the version byte as authenticated but not encrypted, and it has to go
    // in before the text. GCM ciphertext is as long as its text, so the tag lands right after it;
    // it can be fetched only after the final step.
    if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
        EVP_EncryptUpdate(c.get(), nullptr, &n, o, 1) != 1 ||  // the version byte is authenticated too
        EVP_EncryptUpdate(c.get(), o + head_bytes, &n, bytes(text), static_cast<int>(text.size())) != 1 ||
        EVP_EncryptFinal_ex(c.get(), o + head_bytes + n, &last) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, tag_bytes, o + head_bytes + text.size()) != 1)
        return std::nullopt;
    return out;
}

std::optional<std::string> open_sealed(EVP_PKEY* recipient, std::string_view sealed) {
    // The length test comes first, so that sealed[0] exists and the subtraction below cannot wrap
    // around.
    if (!recipient || sealed.size() < head_bytes + tag_bytes || static_cast<unsigned char>(sealed[0]) != version)
        return std::nullopt;
    std::string_view ephemeral_public = sealed.substr(1, key_bytes);
    Key ephemeral = public_key(ephemeral_public);
    auto secret = ephemeral ? shared_secret(recipient, ephemeral.get()) : std::nullopt;
    // The recipient's public half comes from its own key, not from the message. A text sealed to
    // someone else therefore yields a different key and fails at the tag.
    auto key = secret ? text_key(*secret, ephemeral_public, sealing_public(recipient)) : std::nullopt;
    if (!key) return std::nullopt;

    const unsigned char* s = bytes(sealed);
    // A sealed text of 100 bytes holds 100 - 45 - 16 = 39 bytes of text.
    std::size_t size = sealed.size() - head_bytes - tag_bytes;
    std::string text(size, '\0');
    auto* t = reinterpret_cast<unsigned char*>(text.data());
    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> c(EVP_CIPHER_CTX_new());
    std::array<unsigned char, tag_bytes> tag{};
    std::copy(s + head_bytes + size, s + sealed.size(), tag.begin());
    int n = 0, last = 0;
    // The final step compares the tag, so it must be set before that call. Until then the
    // decrypted bytes are unverified; on a mismatch they are dropped and the caller gets nullopt.
    if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key->data(), s + 1 + key_bytes) != 1 ||
        EVP_DecryptUpdate(c.get(), nullptr, &n, s, 1) != 1 ||
        EVP_DecryptUpdate(c.get(), t, &n, s + head_bytes, static_cast<int>(size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, tag_bytes, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.get(), t + n, &last) != 1)
        return std::nullopt;
    return text;
}

}  // namespace identity
