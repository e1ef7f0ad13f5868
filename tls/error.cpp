/*
 * Names TLS failures through one static category, because std::error_category compares by address
 * and a second instance would never match.
 */
#include "tls/error.h"

namespace tls {

const std::error_category& category() {
    struct Category : std::error_category {
        const char* name() const noexcept override { return "tls"; }
        std::string message(int e) const override {
            return e == static_cast<int>(error::handshake_failed) ? "TLS handshake failed" : "TLS protocol error";
        }
    };
    static const Category c;
    return c;
}

}  // namespace tls
