/*
 * Builds and reads the chat's text messages, whose fields are joined by "|". Builders go through
 * one join; readers pick the kind by keyword and split with a limit, so the free text at the end
 * keeps its own bars. Bytes from a connection pass first through ClientReads, for what clients
 * send, or LineAssembler, for what the relay sends, and the result goes to read_client_message or
 * read_server_line. Those two classes alone keep state between calls, so each connection needs its
 * own object.
 */
#include "protocol/messages.h"

#include "protocol/text.h"

namespace proto {

namespace {

constexpr char sep = '|';

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Splits at the first `max_splits` separators; the last part keeps the rest.
std::vector<std::string_view> split(std::string_view s, char at, std::size_t max_splits = std::string_view::npos) {
    // The parts are views into the caller's text, which must outlive them. With at most 2 splits,
    // "MSG|Anna|a|b" gives "MSG", "Anna" and "a|b".
    std::vector<std::string_view> parts;
    while (parts.size() < max_splits) {
        std::size_t pos = s.find(at);
        if (pos == std::string_view::npos) break;
        parts.push_back(s.substr(0, pos));
        s.remove_prefix(pos + 1);
    }
    // Pushed even when empty, so the result holds at least one part and a trailing separator
    // yields an empty last one.
    parts.push_back(s);
    return parts;
}

// Nothing is escaped, so a bar in a field before the last shifts the fields when read back. The
// flag, unlike a test for empty output, keeps the separator after an empty first field.
std::string join(std::initializer_list<std::string_view> fields) {
    std::string out;
    bool first = true;
    for (auto f : fields) {
        if (!first) out += sep;
        out += f;
        first = false;
    }
    return out;
}

std::optional<std::vector<UserEntry>> read_user_list(std::string_view list, std::string& error) {
    std::vector<UserEntry> users;
    for (auto entry : split(list, ';')) {
        // An empty list or a trailing ";" leaves an empty entry, which counts as no user. An entry
        // with other than two fields rejects the whole list.
        if (entry.empty()) continue;
        auto fields = split(entry, ',');
        if (fields.size() != 2) {
            error = "voce utente non valida: " + std::string(entry);
            return std::nullopt;
        }
        users.push_back({std::string(fields[0]), std::string(fields[1])});
    }
    return users;
}

}  // namespace

std::string build_client_message(std::initializer_list<std::string_view> fields) { return join(fields); }

std::string build_server_message(std::initializer_list<std::string_view> fields) { return join(fields) + '\n'; }

std::string build_user_list(const std::vector<UserEntry>& users) {
    std::size_t size = 0;
    // The 2 is for the comma and the semicolon, one byte more than needed in total because the
    // last entry has no semicolon.
    for (const auto& u : users) size += u.name.size() + u.ip.size() + 2;
    std::string out;
    out.reserve(size);
    for (const auto& u : users) {
        if (!out.empty()) out += ';';
        out.append(u.name).append(1, ',').append(u.ip);
    }
    return out;
}

std::string build_join(std::string_view name) { return build_client_message({"JOIN", name}); }

std::string build_msg(std::string_view sender, std::string_view text) {
    return build_client_message({"MSG", sender, text});
}

std::string build_pmsg(std::string_view sender, std::string_view target, std::string_view text) {
    return build_client_message({"PMSG", sender, target, text});
}

std::string build_you(std::string_view name, std::string_view ip) { return build_server_message({"YOU", name, ip}); }

std::string build_users(const std::vector<UserEntry>& users) {
    return build_server_message({"USERS", build_user_list(users)});
}

std::string build_sistema(std::string_view text) { return build_server_message({"SISTEMA", text}); }

std::string build_relayed_msg(std::string_view sender, std::string_view text) {
    return build_server_message({"MSG", sender, text});
}

std::string build_relayed_pmsg(std::string_view sender, std::string_view text) {
    return build_server_message({"PMSG", sender, text});
}

ClientMessage read_client_message(std::string_view bytes, bool first_read) {
    ClientMessage m;
    // Checked before the first-read branch, so a first read with invalid bytes is undecodable, not
    // an unnamed join.
    if (!is_valid_utf8(bytes)) {
        m.kind = ClientKind::undecodable;
        return m;
    }
    std::string text = trim(bytes);
    std::string_view t = text;
    if (first_read) {
        if (starts_with(t, "JOIN|")) {
            m.kind = ClientKind::join;
            m.name = trim(t.substr(5));
        } else {
            m.kind = ClientKind::join_unnamed;
        }
        return m;
    }
    if (starts_with(t, "MSG|")) {
        // Two splits leave the bars of the text alone. The sender field, parts[1], is required but
        // not reported to the caller.
        auto parts = split(t, sep, 2);
        if (parts.size() < 3) {
            m.kind = ClientKind::malformed;
            return m;
        }
        m.kind = ClientKind::msg;
        m.text = parts[2];
    } else if (starts_with(t, "PMSG|")) {
        auto parts = split(t, sep, 3);
        if (parts.size() < 4) {
            m.kind = ClientKind::malformed;
            return m;
        }
        m.kind = ClientKind::pmsg;
        m.target = parts[2];
        m.text = parts[3];
    }
    return m;
}

std::optional<std::string> ClientReads::next(std::string_view read) {
    std::string bytes = carry_ + std::string(read);
    carry_.clear();
    std::size_t tail = incomplete_tail(bytes);
    // Hold back a cut character only when the rest is sound; otherwise the
    // read is undecodable as it stands.
    if (tail > 0 && is_valid_utf8(std::string_view(bytes).substr(0, bytes.size() - tail))) {
        // The cut character starts the next read. When it was all the read held, there is no
        // message yet.
        carry_ = bytes.substr(bytes.size() - tail);
        bytes.resize(bytes.size() - tail);
        if (bytes.empty()) return std::nullopt;
    }
    return bytes;
}

void LineAssembler::feed(std::string_view bytes) {
    if (overflowed_) return;
    // Spent bytes go once they are half the buffer: each byte moves a bounded number of times.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        // scanned_ counts from start_, so it stays right when both the bytes and start_ move.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_ += decode_dropping_invalid(bytes, carry_);
}

std::optional<std::string> LineAssembler::next_line() {
    while (!overflowed_) {
        // Resumes after the bytes already searched, so a line spread over many reads is not
        // searched again from its beginning.
        std::size_t nl = buffer_.find('\n', start_ + scanned_);
        std::size_t length = (nl == std::string::npos ? buffer_.size() : nl) - start_;
        // Tested before asking whether the feed was found, so an unfinished line overflows too.
        // The length is taken before trimming, and a line of exactly max_line_ bytes passes.
        if (length > max_line_) {
            overflowed_ = true;
            buffer_ = std::string();
            start_ = scanned_ = 0;
            break;
        }
        if (nl == std::string::npos) {
            scanned_ = length;
            break;
        }
        std::string line = trim(std::string_view(buffer_).substr(start_, length));
        start_ = nl + 1;
        scanned_ = 0;
        if (start_ == buffer_.size()) {
            buffer_.clear();
            start_ = 0;
        }
        if (!line.empty()) return line;
    }
    return std::nullopt;
}

// Expects a line without its feed and does not trim it. MSG or PMSG with too few fields is
// ignored, while a bad YOU or USERS is malformed and carries an error text.
ServerLine read_server_line(std::string_view line) {
    ServerLine r;
    if (starts_with(line, "MSG|") || starts_with(line, "PMSG|")) {
        auto parts = split(line, sep, 2);
        if (parts.size() < 3) return r;  // ignored
        r.kind = line[0] == 'M' ? ServerKind::msg : ServerKind::pmsg;
        r.name = parts[1];
        r.text = parts[2];
    } else if (starts_with(line, "SISTEMA|")) {
        r.kind = ServerKind::sistema;
        r.text = line.substr(8);
    } else if (starts_with(line, "YOU|")) {
        auto parts = split(line, sep);
        if (parts.size() != 3) {
            r.kind = ServerKind::malformed;
            r.error = "YOU con " + std::to_string(parts.size()) + " campi invece di 3";
            return r;
        }
        r.kind = ServerKind::you;
        r.name = parts[1];
        r.ip = parts[2];
    } else if (starts_with(line, users_line_head)) {
        auto users = read_user_list(line.substr(users_line_head.size()), r.error);
        if (!users) {
            r.kind = ServerKind::malformed;
            return r;
        }
        r.kind = ServerKind::users;
        r.users = std::move(*users);
    }
    return r;
}

// A short "MSG|Anna" counts as msg here, though read_server_line ignores it.
ServerKind server_kind_of(std::string_view line) {
    if (starts_with(line, "MSG|")) return ServerKind::msg;
    if (starts_with(line, "PMSG|")) return ServerKind::pmsg;
    if (starts_with(line, "SISTEMA|")) return ServerKind::sistema;
    if (starts_with(line, "YOU|")) return ServerKind::you;
    if (starts_with(line, users_line_head)) return ServerKind::users;
    return ServerKind::ignored;
}

std::optional<RelayedView> view_relayed_msg(std::string_view line) {
    if (!starts_with(line, "MSG|")) return std::nullopt;
    line.remove_prefix(4);
    auto bar = line.find(sep);
    if (bar == std::string_view::npos) return std::nullopt;
    return RelayedView{line.substr(0, bar), line.substr(bar + 1)};
}

std::string build_beacon(std::string_view ip, long port) {
    return build_client_message({"CHAT_SERVER", ip, std::to_string(port), "QUORVO"});
}

Beacon read_beacon(std::string_view datagram) {
    Beacon b;
    if (!is_valid_utf8(datagram) || !starts_with(datagram, "CHAT_SERVER|")) return b;
    auto fields = split(datagram, sep);
    // The keyword was matched with its bar, so the split gives at least two fields.
    b.ip = fields[1];
    b.kind = BeaconKind::address_only;
    if (fields.size() >= 3) {
        // The port's range is not checked: 70000 is returned as it stands.
        if (auto port = parse_whole_number(fields[2])) {
            b.kind = BeaconKind::full;
            b.port = *port;
        }
    }
    return b;
}

}  // namespace proto
