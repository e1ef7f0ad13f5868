#pragma once
// Why a TLS connection failed, as an error code beside Asio's own.

#include <system_error>

namespace tls {

enum class error {
    handshake_failed = 1,  // not TLS 1.3, cut short, or no agreement
    protocol = 2,          // a broken record after the handshake
};

const std::error_category& category();
inline std::error_code make_error_code(error e) { return {static_cast<int>(e), category()}; }

}  // namespace tls

template <>
struct std::is_error_code_enum<tls::error> : std::true_type {};
