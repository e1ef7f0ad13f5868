#pragma once
// The only place that calls the operating system's socket API.
// One POSIX side (socket_posix.cpp) and one Winsock side (socket_win.cpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace net {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// Owns one socket and closes it when destroyed. Closing does not wake a
// thread blocked on it: call wake() for that.
class Socket {
public:
    Socket() = default;
    explicit Socket(NativeSocket s) : s_(s) {}
    ~Socket() { close(); }
    Socket(Socket&& o) noexcept : s_(o.release()) {}
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool valid() const { return s_ != invalid_native(); }
    NativeSocket native() const { return s_; }
    NativeSocket release();
    void close();
    static NativeSocket invalid_native();

private:
    NativeSocket s_ = invalid_native();
};

struct Peer {
    std::string ip;  // dotted decimal
    std::uint16_t port = 0;
};

// Once per process before any other call (Winsock start-up; a no-op on POSIX).
void startup();

// --- TCP -------------------------------------------------------------------

// Listener on host:port that no other socket can share. backlog < 0: the system's default.
std::optional<Socket> tcp_listen(const std::string& host, std::uint16_t port, int backlog,
                                 std::string* error = nullptr);

struct Accepted {
    Socket sock;
    Peer peer;
};
enum class AcceptStatus { ok, failed };
struct AcceptResult {
    AcceptStatus status = AcceptStatus::failed;
    Accepted conn;
    int error = 0;  // the system's error number on failure
};
// Blocks until a connection arrives or the listener is woken or fails.
AcceptResult tcp_accept(const Socket& listener);

// Reads up to n bytes: >0 bytes read, 0 the peer closed, -1 a failure.
long recv_some(const Socket& s, char* buf, std::size_t n);

// The same, telling a peer that went silent (keep-alive or unacknowledged
// data ran out of time) from other failures.
enum class ReadStatus { data, closed, dead_peer, failed };
struct ReadResult {
    ReadStatus status = ReadStatus::failed;
    std::size_t bytes = 0;  // with ReadStatus::data
};
ReadResult read_some(const Socket& s, char* buf, std::size_t n);

// Writes all of data, looping over partial writes; never raises SIGPIPE.
bool send_all(const Socket& s, std::string_view data);

// Gathers parts into as few system calls as possible without blocking.
// Returns the bytes written (0 when the socket's buffer is full), -1 on failure.
long send_gather_nonblocking(const Socket& s, std::span<const std::string_view> parts);

// Wakes any thread blocked in accept or read on s; later reads fail or end.
void wake(const Socket& s);

// Closes s with a reset: nothing of it lingers (no TIME_WAIT), which keeps a
// refusal cheap when connections pour in.
void close_with_reset(Socket& s);

enum class ConnectError { none, refused, timed_out, unreachable, other, cancelled };
struct ConnectResult {
    Socket sock;  // valid only when kind == none
    ConnectError kind = ConnectError::other;
    std::string text;  // short description of the failure
};
// Blocking connect with the system's time-out. Host names resolve to IPv4.
ConnectResult tcp_connect(const std::string& host, long port);

class Waker;
// The same with a bound of its own: gives up as timed_out once timeout_ms have
// passed, and as cancelled as soon as `cancel` is woken (it stays woken). A
// host name is looked up first, outside that bound.
ConnectResult tcp_connect_within(const std::string& host, long port, int timeout_ms, const Waker& cancel);

// The same from a chosen local address (a test or a load generator speaking
// for many hosts from loopback addresses).
ConnectResult tcp_connect_from(const std::string& local_ip, const std::string& host, long port);

// The local address of a connected or bound socket, dotted decimal.
std::optional<Peer> local_address(const Socket& s);

// A peer that vanished without a word (switched off, cable pulled) is noticed
// within dead_peer_seconds of silence: keep-alive probes after a quiet spell,
// and data that stays unacknowledged as long fails the connection too. False
// when the system refused an option (the connection still works without it).
inline constexpr int dead_peer_seconds = 40;
bool enable_keepalive(NativeSocket s);
inline bool enable_keepalive(const Socket& s) { return enable_keepalive(s.native()); }

// --- UDP -------------------------------------------------------------------

// A datagram socket allowed to send to the broadcast address.
std::optional<Socket> udp_broadcaster();
bool udp_send_to(const Socket& s, const std::string& ip, std::uint16_t port, std::string_view data);

struct UdpListenResult {
    Socket sock;
    std::string error;  // empty on success
};
// Bound to 0.0.0.0:port with address reuse and a receive time-out.
UdpListenResult udp_listen(std::uint16_t port, int timeout_ms);

enum class RecvKind { data, timeout, error };
struct Datagram {
    RecvKind kind = RecvKind::error;
    std::string bytes;  // at most max bytes; a longer datagram is cut
    std::string error;
};
Datagram udp_receive(const Socket& s, std::size_t max);

// The address the system would send from towards 10.255.255.255 (sends nothing).
std::optional<std::string> local_address_probe();

// --- Waiting for writability -------------------------------------------------

// Lets one thread interrupt another's wait_writable.
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    void wake();   // any thread
    void drain();  // the waiting thread, after it woke
    NativeSocket native() const { return read_end_; }

private:
    NativeSocket read_end_;
    NativeSocket write_end_;
};

// Waits until one of socks can take more bytes, the waker fires or timeout_ms
// passes (-1: no limit). writable[i] tells which; returns false on failure.
bool wait_writable(std::span<const NativeSocket> socks, std::vector<char>& writable,
                   const Waker& waker, int timeout_ms);

// Waits up to timeout_ms for s to have bytes (or an end) to read.
bool wait_readable(const Socket& s, int timeout_ms);
// The same for many sockets; readable[i] tells which. False on failure.
bool wait_readable_any(std::span<const NativeSocket> socks, std::vector<char>& readable, int timeout_ms);

// --- The rest of the operating system -----------------------------------------

// The login name of the current user as the system reports it ("" if unknown).
std::string login_name();
// The user's display name from the system's directory; "" where there is none.
std::string display_name();
// Raises the soft limit of open descriptors to the hard limit.
void raise_descriptor_limit();
// The processors this process may run on (its affinity), at least 1.
unsigned usable_processors();

}  // namespace net
