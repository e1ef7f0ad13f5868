/*
 * Builds an SSL_CTX for either role from one common base, then adds that role's verify mode and a
 * self-signed certificate made from its key. A context or key that cannot be set up gives null, so
 * callers test the result. After a handshake the peer's key is taken from its certificate and
 * reduced to a fingerprint.
 */
#include "tls/context.h"

#include <openssl/x509.h>

#include "identity/certificate.h"
#include "identity/fingerprint.h"

namespace tls {
namespace {

// Every certificate is accepted here: trust is the fingerprint's business.
int accept_any(int, X509_STORE_CTX*) { return 1; }

Context base_context() {
    Context ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    // Stream::write_some() stages its bytes in a new stack array on each call, so a retried write
    // arrives from another address; OpenSSL refuses that without the moving-buffer mode.
    SSL_CTX_set_mode(ctx.get(),
                     SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

bool use_key(SSL_CTX* ctx, EVP_PKEY* key) {
    identity::Certificate cert = identity::self_signed_certificate(key);
    return cert && SSL_CTX_use_certificate(ctx, cert.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
           SSL_CTX_check_private_key(ctx) == 1;
}

}  // namespace

Context client_context(EVP_PKEY* key) {
    Context ctx = base_context();
    if (!ctx) return nullptr;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, accept_any);
    if (key && !use_key(ctx.get(), key)) return nullptr;
    return ctx;
}

Context server_context(EVP_PKEY* key, bool ask_peer_key) {
    Context ctx = base_context();
    if (!ctx || !key || !use_key(ctx.get(), key)) return nullptr;
    // SSL_VERIFY_PEER makes the server request a certificate; without
    // SSL_VERIFY_FAIL_IF_NO_PEER_CERT a client that has none still gets through.
    SSL_CTX_set_verify(ctx.get(), ask_peer_key ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, accept_any);
    return ctx;
}

std::string peer_fingerprint(const SSL* ssl) {
    X509* cert = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
    return cert ? identity::fingerprint(X509_get0_pubkey(cert)) : std::string();
}

}  // namespace tls
