#pragma once
// A program's own key pair (Ed25519): made once, kept in an owner-only file,
// never replaced. The relay proves who it is with it; a desk too.

#include <memory>
#include <string>

#include <openssl/evp.h>

namespace identity {

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

enum class KeyKind {
    signing,  // Ed25519: proves who a program is
    sealing,  // X25519: opens what others sealed to it
};

struct KeyFile {
    Key key;              // null when the file cannot be used
    std::string problem;  // why not, for the log and the window
    bool created = false;
};

// Reads the key kept at `path`, or makes it when there is no file there.
// A file that is there but cannot be used (unreadable, damaged, open to
// others) is left as it is: a new key would make every peer that trusts the
// old one refuse this program, so the caller goes on without a key and says so.
KeyFile load_or_create_key(const std::string& path, KeyKind kind = KeyKind::signing);

}  // namespace identity
