/*
 * Turns configuration text into a RelayConfig, starting from the defaults and changing only the
 * keys that are present. read_config checks the size and encoding of the whole text, then walks it
 * line by line and hands each pair to apply_setting, which writes a value only once it is
 * validated. A bad line does not stop the walk, so one read can report several problems, each with
 * its line number.
 */
#include "hub/core/config.h"

#include <asio/ip/address.hpp>

#include "protocol/text.h"

namespace hub {
namespace {

// A whole number within [low, high], or nothing.
std::optional<long> number_in(std::string_view text, long low, long high) {
    auto n = proto::parse_whole_number(text);
    // Both bounds are inclusive: for a port, 1 and 65535 pass, while 0 and 65536 give nothing.
    if (!n || *n < low || *n > high) return std::nullopt;
    return n;
}

// The text is lower-cased before comparing, so yes and no must be given in lower case. Any other
// word gives nothing, which makes a typo an error instead of a silent off.
std::optional<bool> on_off(std::string_view text, std::string_view yes, std::string_view no) {
    std::string t = proto::lower(text);
    if (t == yes || t == "true" || t == "1") return true;
    if (t == no || t == "false" || t == "0") return false;
    return std::nullopt;
}

std::string_view trimmed(std::string_view s) {
    // '\r' counts as blank because lines are split at '\n' only; files with Windows line ends read
    // the same.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string quoted(std::string_view value) { return "\"" + std::string(value.substr(0, 80)) + "\""; }

}  // namespace

SettingResult apply_setting(RelayConfig& c, std::string_view key, std::string_view value, std::string& error) {
    value = trimmed(value);
    // Fills error and returns bad_value in one step. Each branch calls it before touching c, so a
    // refused value leaves the earlier setting in place.
    auto bad = [&](const std::string& wanted) {
        error = "valore non valido per " + std::string(key) + ": " + quoted(value) + " (" + wanted + ")";
        return SettingResult::bad_value;
    };
    if (key == "port") {
        auto n = number_in(value, 1, 65535);
        if (!n) return bad("un numero da 1 a 65535");
        // The cast loses nothing, since number_in has already held the value to 65535.
        c.port = static_cast<std::uint16_t>(*n);
    } else if (key == "listen_address") {
        std::error_code ec;
        auto address = asio::ip::make_address_v4(std::string(value), ec);
        if (ec) return bad("un indirizzo IPv4, per esempio 0.0.0.0 per tutte le reti");
        c.listen_address = address.to_string();
    } else if (key == "beacon") {
        auto on = on_off(value, "on", "off");
        if (!on) return bad("on oppure off");
        c.beacon = *on;
    } else if (key == "beacon_interval_ms") {
        auto n = number_in(value, static_cast<long>(min_beacon_interval.count()),
                           static_cast<long>(max_beacon_interval.count()));
        if (!n)
            return bad("millisecondi, da " + std::to_string(min_beacon_interval.count()) + " a " +
                       std::to_string(max_beacon_interval.count()));
        c.beacon_interval = std::chrono::milliseconds(*n);
    } else if (key == "plain_clients") {
        auto serve = on_off(value, "serve", "refuse");
        if (!serve) return bad("serve oppure refuse");
        c.plain_clients = *serve;
    } else if (key == "history_lines") {
        auto n = number_in(value, static_cast<long>(min_history_lines), static_cast<long>(max_history_lines));
        if (!n)
            return bad("righe, da " + std::to_string(min_history_lines) + " a " + std::to_string(max_history_lines));
        c.history_lines = static_cast<std::size_t>(*n);
    } else {
        error = "chiave sconosciuta, ignorata: " + quoted(key);
        return SettingResult::unknown_key;
    }
    return SettingResult::set;
}

ConfigRead read_config(std::string_view text, std::string_view source) {
    ConfigRead out;
    auto where = [&](int line) { return std::string(source) + ", riga " + std::to_string(line) + ": "; };
    if (text.size() > max_config_bytes) {
        out.errors.push_back(std::string(source) + ": file troppo grande (al massimo " +
                             std::to_string(max_config_bytes / 1024) + " KiB)");
        return out;
    }
    if (!proto::is_valid_utf8(text)) {
        out.errors.push_back(std::string(source) + ": il file non è testo UTF-8");
        return out;
    }
    int number = 0;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        // The last line may lack its '\n': find gives npos, the substr above takes the rest, and
        // the emptied text ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Counted before blank and comment lines are skipped, so the number matches the line in
        // the file.
        ++number;
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            if (line != "[relay]") out.errors.push_back(where(number) + "sezione sconosciuta " + quoted(line));
            continue;
        }
        // Only the first '=' splits the line; later ones stay in the value.
        auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            out.errors.push_back(where(number) + "manca \"=\": " + quoted(line));
            continue;
        }
        std::string error;
        switch (apply_setting(out.config, trimmed(line.substr(0, equals)), line.substr(equals + 1), error)) {
            case SettingResult::set: break;
            case SettingResult::bad_value: out.errors.push_back(where(number) + error); break;
            case SettingResult::unknown_key: out.warnings.push_back(where(number) + error); break;
        }
    }
    return out;
}

}  // namespace hub
