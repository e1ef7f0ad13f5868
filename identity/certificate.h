#pragma once
// The self-signed certificate that carries a key through the TLS handshake.
// Nobody checks its names or dates: peers trust the key's fingerprint.

#include <memory>

#include <openssl/x509.h>

namespace identity {

struct CertificateDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

// Null when OpenSSL cannot make one.
Certificate self_signed_certificate(EVP_PKEY* key);

}  // namespace identity
