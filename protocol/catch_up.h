#pragma once
// Lines only a desk that asked for them sees: it asks right after YOU, over
// an encrypted connection only, so a peer that speaks only the plain
// protocol, on either side, sees exactly what it always saw.
//
//   desk:  CATCHUP|{last id it has}|{its sealing key, base64}
//   relay: SEQ|{id}                         before each relayed message, its id
//          EARLIER|{id}|{ms}|M|{sender}|{text}      said while the desk was away
//          EARLIER|{id}|{ms}|P|{sender}|{sealed, base64}   told it while away
//          EARLIER_END|{public count}|{private count}
//          AWAY|{name};{name}...            bound names away, present lately
//          KEPT|{name}                      a private message kept for an absent name
//          UNDELIVERED|{name}               one for a name neither online nor bound

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proto {

struct CatchUpRequest {
    std::int64_t last_id = 0;
    std::string sealing_public;  // raw bytes
};
std::string build_catch_up_request(const CatchUpRequest& request);
std::optional<CatchUpRequest> read_catch_up_request(std::string_view line);

struct Earlier {
    std::int64_t id = 0;
    std::int64_t at_ms = 0;
    bool is_private = false;
    std::string sender;
    std::string text;  // private: the sealed bytes
};

std::string build_seq(std::int64_t id);
std::string build_earlier(const Earlier& e);
std::string build_earlier_end(std::size_t public_count, std::size_t private_count);
std::string build_away(const std::vector<std::string>& names);
std::string build_kept(std::string_view name);
std::string build_undelivered(std::string_view name);

enum class CatchUpKind { none, seq, earlier, earlier_end, away, kept, undelivered, malformed };
struct CatchUpLine {
    CatchUpKind kind = CatchUpKind::none;  // none: not one of these lines
    Earlier earlier;                       // seq: its id only
    std::vector<std::string> names;        // away; kept and undelivered: one
    std::size_t public_count = 0, private_count = 0;
};
// One line from the relay, its line feed removed.
CatchUpLine read_catch_up_line(std::string_view line);

}  // namespace proto
