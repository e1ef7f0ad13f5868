/*
 * Builds and parses the text lines of the catch-up exchange, with fields split at "|". Builders
 * end a line with a line feed, while the readers expect it already removed, since a number or a
 * base64 field with one attached is refused. Sealed texts and keys travel as base64, so their
 * bytes cannot be mistaken for a separator or a line end. Parsing either fills a whole result or
 * reports the line as malformed, and nothing is kept between calls.
 */
#include "protocol/catch_up.h"

#include <charconv>

#include <QByteArray>


namespace proto {
namespace {

// Sealed texts and keys are bounded by the line they come in; an id or a
// time is a whole number of at most 18 digits.
std::optional<std::int64_t> number(std::string_view s) {
    // Eighteen digits always fit in 64 bits, so the conversion cannot overflow.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The end must be reached, so "12x" is refused and not read as 12. The sign test is needed
    // because from_chars accepts "-5".
    if (ec != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
    return n;
}

std::string base64(std::string_view raw) {
    return QByteArray(raw.data(), static_cast<qsizetype>(raw.size())).toBase64().toStdString();
}

std::optional<std::string> unbase64(std::string_view text) {
    // Stops at the first wrong character; the default decoding would skip it and return altered
    // bytes.
    auto r = QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                            QByteArray::AbortOnBase64DecodingErrors);
    if (!r) return std::nullopt;
    return r.decoded.toStdString();
}

// The first `count` fields split at "|"; the rest of the line is the last.
std::vector<std::string_view> fields(std::string_view line, std::size_t count) {
    // With a count of 3, "a|b|c|d" gives "a", "b" and "c|d". Too few bars give fewer fields, so
    // callers check the size before indexing. The views point into the line and must not outlive
    // it.
    std::vector<std::string_view> out;
    while (out.size() + 1 < count) {
        auto bar = line.find('|');
        if (bar == std::string_view::npos) break;
        out.push_back(line.substr(0, bar));
        line.remove_prefix(bar + 1);
    }
    out.push_back(line);
    return out;
}

bool starts(std::string_view line, std::string_view head) { return line.substr(0, head.size()) == head; }

}  // namespace

std::string build_catch_up_request(const CatchUpRequest& r) {
    return "CATCHUP|" + std::to_string(r.last_id) + "|" + base64(r.sealing_public) + "\n";
}

std::optional<CatchUpRequest> read_catch_up_request(std::string_view line) {
    if (!starts(line, "CATCHUP|")) return std::nullopt;
    auto f = fields(line, 3);
    if (f.size() != 3) return std::nullopt;
    auto id = number(f[1]);
    auto key = unbase64(f[2]);
    // The length is checked here so that later code gets a key of exactly 32 bytes, though not
    // necessarily a usable one.
    if (!id || !key || key->size() != 32) return std::nullopt;
    return CatchUpRequest{*id, *key};
}

std::string build_seq(std::int64_t id) { return "SEQ|" + std::to_string(id) + "\n"; }

std::string build_earlier(const Earlier& e) {
    // The text comes last because a public one is sent as it is and may hold a "|". The sender has
    // no such freedom: a bar in the name would shift the fields, and a line feed in either would
    // split the line.
    return "EARLIER|" + std::to_string(e.id) + "|" + std::to_string(e.at_ms) + "|" + (e.is_private ? "P" : "M") + "|" +
           e.sender + "|" + (e.is_private ? base64(e.text) : e.text) + "\n";
}

std::string build_earlier_end(std::size_t public_count, std::size_t private_count) {
    return "EARLIER_END|" + std::to_string(public_count) + "|" + std::to_string(private_count) + "\n";
}

std::string build_away(const std::vector<std::string>& names) {
    std::string out = "AWAY|";
    // Semicolons go between names only: "a" and "b" give "AWAY|a;b", and an empty list gives
    // "AWAY|".
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ";" : "") + names[i];
    return out + "\n";
}

std::string build_kept(std::string_view name) { return "KEPT|" + std::string(name) + "\n"; }
std::string build_undelivered(std::string_view name) { return "UNDELIVERED|" + std::string(name) + "\n"; }

CatchUpLine read_catch_up_line(std::string_view line) {
    CatchUpLine r;
    // Clears what was filled in so far, so a malformed line never carries half a result.
    auto malformed = [&r] {
        r = {};
        r.kind = CatchUpKind::malformed;
        return r;
    };
    if (starts(line, "SEQ|")) {
        auto id = number(line.substr(4));
        if (!id) return malformed();
        r.kind = CatchUpKind::seq;
        r.earlier.id = *id;
    } else if (starts(line, "EARLIER|")) {
        auto f = fields(line, 6);
        if (f.size() != 6 || (f[3] != "M" && f[3] != "P")) return malformed();
        auto id = number(f[1]), at = number(f[2]);
        // The sender must be present, but an empty text is accepted.
        if (!id || !at || f[4].empty()) return malformed();
        r.kind = CatchUpKind::earlier;
        r.earlier = {*id, *at, f[3] == "P", std::string(f[4]), std::string(f[5])};
        if (r.earlier.is_private) {
            auto sealed = unbase64(f[5]);
            if (!sealed) return malformed();
            r.earlier.text = std::move(*sealed);
        }
    } else if (starts(line, "EARLIER_END|")) {
        auto f = fields(line, 3);
        // The size is tested before each index, so a short line gives two empty values and ends as
        // malformed.
        auto pub = f.size() == 3 ? number(f[1]) : std::nullopt, priv = f.size() == 3 ? number(f[2]) : std::nullopt;
        if (!pub || !priv) return malformed();
        r.kind = CatchUpKind::earlier_end;
        r.public_count = static_cast<std::size_t>(*pub);
        r.private_count = static_cast<std::size_t>(*priv);
    } else if (starts(line, "AWAY|")) {
        r.kind = CatchUpKind::away;
        std::string_view rest = line.substr(5);
        // Empty pieces are dropped: "a;;b;" gives "a" and "b", and nothing after the head gives an
        // empty list, which is still valid.
        while (!rest.empty()) {
            auto semi = rest.find(';');
            std::string_view name = rest.substr(0, semi);
            if (!name.empty()) r.names.emplace_back(name);
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        }
    } else if (starts(line, "KEPT|") || starts(line, "UNDELIVERED|")) {
        // The first letter is enough to tell the two heads apart; 5 and 12 are their lengths, bar
        // included.
        bool kept = line[0] == 'K';
        std::string_view name = line.substr(kept ? 5 : 12);
        if (name.empty() || name.find(';') != std::string_view::npos) return malformed();  // never in a name
        r.kind = kept ? CatchUpKind::kept : CatchUpKind::undelivered;
        r.names.emplace_back(name);
    }
    // A line with none of the heads above also arrives here, with r still as it was first made,
    // and is not marked malformed.
    return r;
}

}  // namespace proto
