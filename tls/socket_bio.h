#pragma once
// OpenSSL reads and writes the socket itself, straight into its records:
// no second buffer per connection. Writes never raise SIGPIPE.

#include <openssl/bio.h>

namespace tls {

// A BIO over a connected non-blocking descriptor it does not own; null when
// out of memory.
BIO* socket_bio(int fd);

}  // namespace tls
