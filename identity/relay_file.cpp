/*
 * Takes the relay's address and optional key fingerprint from the first two lines of a file's
 * bytes; later lines are ignored.
 */
#include "identity/relay_file.h"

#include "identity/fingerprint.h"

namespace identity {
namespace {

// Cuts one line off the front of rest: "a\r\nb" gives "a" and leaves "b". Without a newline the
// whole remainder is the line, and further calls return empty views, which read_relay_file treats
// as blank lines.
std::string_view next_line(std::string_view& rest) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string_view trimmed(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

RelayFile read_relay_file(std::string_view bytes) {
    std::string_view rest = bytes.substr(0, relay_file_max);
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);  // a byte-order mark some editors add
    RelayFile out;
    out.address = std::string(trimmed(next_line(rest)));
    std::string_view second = trimmed(next_line(rest));
    if (second.empty()) return out;
    out.fingerprint = parse_fingerprint(second);
    out.bad_fingerprint = !out.fingerprint;
    return out;
}

}  // namespace identity
