/*
 * Builds a minimal X.509 certificate around the caller's key and signs it with that same key; the
 * caller keeps its own reference to the key.
 */
#include "identity/certificate.h"

namespace identity {

Certificate self_signed_certificate(EVP_PKEY* key) {
    Certificate cert(X509_new());
    if (!cert || !key) return nullptr;
    // Versions count from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 100L * 365 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quorvo"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    if (X509_set_pubkey(cert.get(), key) != 1) return nullptr;
    // Signing comes last because the signature covers every field set above.
    if (X509_sign(cert.get(), key, nullptr) <= 0) return nullptr;  // Ed25519 takes no digest
    return cert;
}

}  // namespace identity
