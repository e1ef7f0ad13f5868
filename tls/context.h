#pragma once
// TLS settings both programs share: TLS 1.3 only, no session tickets (a
// ticket would outlive the key it came from), buffers released while a
// connection is idle. Peers are not checked against certificate authorities:
// each side trusts a key by its fingerprint, after the handshake.

#include <memory>
#include <string>

#include <openssl/ssl.h>

namespace tls {

using Context = std::shared_ptr<SSL_CTX>;

// A client's settings; with a key, the client shows it when the relay asks.
Context client_context(EVP_PKEY* key = nullptr);
// The relay's settings, showing `key` in a certificate made from it. With
// `ask_peer_key` a client may show its own key (it is not required to).
// Null when the key cannot be used.
Context server_context(EVP_PKEY* key, bool ask_peer_key = false);

// The fingerprint of the key the other side showed; "" when it showed none.
std::string peer_fingerprint(const SSL* ssl);

}  // namespace tls
