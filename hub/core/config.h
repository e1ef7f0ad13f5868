#pragma once
// What an office may set about its relay, and the one reader of the
// configuration file. The service reads /etc/quorvo/quorvo-hub.conf, the
// console the [relay] group of its quorvo-hub.ini: the same keys. Every
// default is the relay's behaviour with no configuration at all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.h"

namespace hub {

struct RelayConfig {
    std::uint16_t port = proto::chat_port;
    std::string listen_address = "0.0.0.0";
    bool beacon = true;
    std::chrono::milliseconds beacon_interval{300};
    bool plain_clients = true;                 // served; false: refused at their first byte
    std::optional<std::size_t> history_lines;  // unset: the console's or the service's own default
};

// Bounds of the values, named in the errors.
inline constexpr std::chrono::milliseconds min_beacon_interval{100};
inline constexpr std::chrono::milliseconds max_beacon_interval{60'000};
inline constexpr std::size_t min_history_lines = 100;
inline constexpr std::size_t max_history_lines = 10'000'000;
// A configuration file is a few lines; a larger one is refused, not read.
inline constexpr std::size_t max_config_bytes = 64 * 1024;

enum class SettingResult { set, bad_value, unknown_key };

// Sets one key from its text. `error` says what a good value is.
SettingResult apply_setting(RelayConfig& config, std::string_view key, std::string_view value, std::string& error);

struct ConfigRead {
    RelayConfig config;
    std::vector<std::string> errors;    // the relay does not start
    std::vector<std::string> warnings;  // keys it does not know: named, ignored
};

// "key = value" lines; blank lines and lines starting with # or ; are
// comments; an optional [relay] header. `source` names the file in messages.
ConfigRead read_config(std::string_view text, std::string_view source);

}  // namespace hub
