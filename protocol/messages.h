#pragma once
// The chat protocol: building and reading every message and the beacon.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proto {

inline constexpr std::uint16_t chat_port = 5000;
inline constexpr std::uint16_t beacon_port = 5001;
inline constexpr std::size_t server_read_size = 1024;
inline constexpr std::size_t client_read_size = 4096;
// On an encrypted connection each message is a line; the relay ends a
// connection whose line grows past this, and the desk refuses to send one.
inline constexpr std::size_t max_client_line = 64 * 1024;
inline constexpr std::size_t beacon_read_size = 1024;

struct UserEntry {
    std::string name;
    std::string ip;
    bool operator==(const UserEntry&) const = default;
};

// Fields joined with "|"; a server message also gets its line feed. The
// builders below are the only callers: every message kind has its own.
std::string build_client_message(std::initializer_list<std::string_view> fields);
std::string build_server_message(std::initializer_list<std::string_view> fields);
// "{name},{ip}" joined with ";".
std::string build_user_list(const std::vector<UserEntry>& users);

// --- What a client sends -------------------------------------------------------

std::string build_join(std::string_view name);
std::string build_msg(std::string_view sender, std::string_view text);
std::string build_pmsg(std::string_view sender, std::string_view target, std::string_view text);

// --- What the relay sends: each a whole line, its line feed included ------------

std::string build_you(std::string_view name, std::string_view ip);
std::string build_users(const std::vector<UserEntry>& users);
std::string build_sistema(std::string_view text);
std::string build_relayed_msg(std::string_view sender, std::string_view text);
std::string build_relayed_pmsg(std::string_view sender, std::string_view text);

// --- Server side: what a client sent ----------------------------------------

enum class ClientKind {
    join,          // first read: name holds the requested name
    join_unnamed,  // first read that is not a join: the caller names it "{ip}:{port}"
    msg,           // text
    pmsg,          // target, text
    ignored,
    malformed,
    undecodable,
};
struct ClientMessage {
    ClientKind kind = ClientKind::ignored;
    std::string name;
    std::string target;
    std::string text;
};
ClientMessage read_client_message(std::string_view bytes, bool first_read);

// Each read of a client connection is one message. A character cut at the end
// of a read is held back and put in front of the next read.
class ClientReads {
public:
    // The message to read, or nothing when the read held only an unfinished character.
    std::optional<std::string> next(std::string_view read);

private:
    std::string carry_;
};

// --- Client side: what the server sent ----------------------------------------

// The longest line a client takes from the relay; a longer one ends the connection.
inline constexpr std::size_t max_line_bytes = std::size_t{16} << 20;

// Turns the bytes of successive reads into trimmed, non-empty lines. Memory is
// bounded by the longest line allowed plus one read, and every byte is
// searched for the line feed once.
class LineAssembler {
public:
    explicit LineAssembler(std::size_t max_line = max_line_bytes) : max_line_(max_line) {}
    void feed(std::string_view bytes);
    std::optional<std::string> next_line();
    // A line longer than the bound arrived (or is still arriving): no more
    // lines come out, and the connection is to be ended.
    bool overflowed() const { return overflowed_; }

private:
    std::size_t max_line_;
    std::string buffer_;
    std::size_t start_ = 0;    // where the next line begins; what is before it is spent
    std::size_t scanned_ = 0;  // bytes from start_ on known to hold no line feed
    std::string carry_;
    bool overflowed_ = false;
};

enum class ServerKind { you, users, sistema, msg, pmsg, ignored, malformed };
struct ServerLine {
    ServerKind kind = ServerKind::ignored;
    std::string name;  // YOU: own name; MSG/PMSG: sender
    std::string ip;    // YOU: own address
    std::string text;  // SISTEMA, MSG, PMSG
    std::vector<UserEntry> users;
    std::string error;  // malformed YOU or USERS: what was wrong
};
ServerLine read_server_line(std::string_view line);
// For readers that count lines by the million, copying nothing: the kind of
// a line from its keyword alone (YOU and USERS lines are not checked), and a
// relayed public message's sender and text as views into the line.
ServerKind server_kind_of(std::string_view line);
struct RelayedView {
    std::string_view sender;
    std::string_view text;
};
std::optional<RelayedView> view_relayed_msg(std::string_view line);
// How a user list begins: a reader that streams a long one needs no more of it.
inline constexpr std::string_view users_line_head = "USERS|";

// --- Discovery beacon -----------------------------------------------------------

std::string build_beacon(std::string_view ip, long port);

enum class BeaconKind { not_beacon, full, address_only };
struct Beacon {
    BeaconKind kind = BeaconKind::not_beacon;
    std::string ip;
    long port = 0;  // only with BeaconKind::full
};
// Datagrams that are not UTF-8 or do not begin with the keyword are no beacon;
// one without a readable port gives its address alone.
Beacon read_beacon(std::string_view datagram);

}  // namespace proto
