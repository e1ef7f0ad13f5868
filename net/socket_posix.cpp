#include "net/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>

namespace net {

namespace {

std::string error_text(int err) { return std::strerror(err); }

sockaddr_in ipv4(const std::string& ip, std::uint16_t port, bool* ok) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    *ok = inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1;
    return a;
}

Peer peer_of(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return Peer{buf, ntohs(a.sin_port)};
}

// Every write is a whole message or a batch of them: waiting to merge small
// writes (and for delayed acknowledgements) only adds latency.
void send_at_once(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool set_int(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

ConnectError kind_of(int err) {
    switch (err) {
    case ECONNREFUSED: return ConnectError::refused;
    case ETIMEDOUT: return ConnectError::timed_out;
    case ENETUNREACH: return ConnectError::unreachable;
    default: return ConnectError::other;
    }
}

}  // namespace

NativeSocket Socket::invalid_native() { return -1; }

Socket& Socket::operator=(Socket&& o) noexcept {
    if (this != &o) {
        close();
        s_ = o.release();
    }
    return *this;
}

NativeSocket Socket::release() {
    NativeSocket s = s_;
    s_ = invalid_native();
    return s;
}

void Socket::close() {
    if (valid()) ::close(release());
}

void startup() {}

std::optional<Socket> tcp_listen(const std::string& host, std::uint16_t port, int backlog,
                                 std::string* error) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bool ok = false;
    sockaddr_in a = ipv4(host, port, &ok);
    // On Linux this only lets a restarted listener bind over connections of
    // its own still in TIME_WAIT; a second listener on the port is refused.
    int on = 1;
    if (s.valid()) ::setsockopt(s.native(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (!s.valid() || !ok || ::bind(s.native(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s.native(), backlog < 0 ? SOMAXCONN : backlog) != 0) {
        if (error) *error = ok ? error_text(errno) : "invalid address";
        return std::nullopt;
    }
    return s;
}

AcceptResult tcp_accept(const Socket& listener) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int fd;
    do {
        fd = ::accept4(listener.native(), reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    AcceptResult r;
    if (fd < 0) {
        r.error = errno;
        return r;
    }
    send_at_once(fd);
    r.status = AcceptStatus::ok;
    r.conn.sock = Socket(fd);
    r.conn.peer = peer_of(a);
    return r;
}

long recv_some(const Socket& s, char* buf, std::size_t n) {
    ssize_t got;
    do {
        got = ::recv(s.native(), buf, n, 0);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : static_cast<long>(got);
}

ReadResult read_some(const Socket& s, char* buf, std::size_t n) {
    ssize_t got;
    do {
        got = ::recv(s.native(), buf, n, 0);
    } while (got < 0 && errno == EINTR);
    if (got > 0) return {ReadStatus::data, static_cast<std::size_t>(got)};
    if (got == 0) return {ReadStatus::closed, 0};
    return {errno == ETIMEDOUT ? ReadStatus::dead_peer : ReadStatus::failed, 0};
}

bool send_all(const Socket& s, std::string_view data) {
    while (!data.empty()) {
        ssize_t put = ::send(s.native(), data.data(), data.size(), MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

long send_gather_nonblocking(const Socket& s, std::span<const std::string_view> parts) {
    iovec iov[IOV_MAX];
    std::size_t n = std::min<std::size_t>(parts.size(), IOV_MAX);
    for (std::size_t i = 0; i < n; ++i) {
        iov[i].iov_base = const_cast<char*>(parts[i].data());
        iov[i].iov_len = parts[i].size();
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    ssize_t put;
    do {
        put = ::sendmsg(s.native(), &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (put < 0 && errno == EINTR);
    if (put < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    return static_cast<long>(put);
}

void wake(const Socket& s) {
    if (s.valid()) ::shutdown(s.native(), SHUT_RDWR);
}

void close_with_reset(Socket& s) {
    if (!s.valid()) return;
    linger off{1, 0};
    ::setsockopt(s.native(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
    s.close();
}

ConnectResult tcp_connect(const std::string& host, long port) { return tcp_connect_from("", host, port); }

namespace {

// The IPv4 address to connect to; on failure r says why.
std::optional<sockaddr_in> resolve(const std::string& host, long port, ConnectResult& r) {
    if (host.empty()) {
        r.text = "empty host";
        return std::nullopt;
    }
    if (port < 0 || port > 65535) {
        r.text = "port out of range: " + std::to_string(port);
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        r.text = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
        return std::nullopt;
    }
    sockaddr_in a = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

void fail_with(ConnectResult& r, int err) {
    r.kind = kind_of(err);
    r.text = error_text(err);
}

int ms_left(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

}  // namespace

ConnectResult tcp_connect_from(const std::string& local_ip, const std::string& host, long port) {
    ConnectResult r;
    auto a = resolve(host, port, r);
    if (!a) return r;
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
        r.text = error_text(errno);
        return r;
    }
    if (!local_ip.empty()) {
        bool ok = false;
        sockaddr_in from = ipv4(local_ip, 0, &ok);
        if (!ok || ::bind(s.native(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            r.text = ok ? error_text(errno) : "invalid local address";
            return r;
        }
    }
    if (::connect(s.native(), reinterpret_cast<sockaddr*>(&*a), sizeof *a) != 0) {
        fail_with(r, errno);
        return r;
    }
    send_at_once(s.native());
    r.kind = ConnectError::none;
    r.sock = std::move(s);
    return r;
}

ConnectResult tcp_connect_within(const std::string& host, long port, int timeout_ms, const Waker& cancel) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    ConnectResult r;
    auto a = resolve(host, port, r);
    if (!a) return r;
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid()) {
        r.text = error_text(errno);
        return r;
    }
    if (::connect(s.native(), reinterpret_cast<sockaddr*>(&*a), sizeof *a) != 0) {
        if (errno != EINPROGRESS) {
            fail_with(r, errno);
            return r;
        }
        pollfd fds[2] = {{s.native(), POLLOUT, 0}, {cancel.native(), POLLIN, 0}};
        int rc;
        do {
            rc = ::poll(fds, 2, ms_left(deadline));
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            fail_with(r, errno);
            return r;
        }
        if (fds[1].revents) {
            r.kind = ConnectError::cancelled;
            r.text = "cancelled";
            return r;
        }
        if (rc == 0) {
            r.kind = ConnectError::timed_out;
            r.text = "no answer within " + std::to_string(timeout_ms) + " ms";
            return r;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.native(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            fail_with(r, err);
            return r;
        }
    }
    // Blocking again: reads and writes on it wait as everywhere else.
    ::fcntl(s.native(), F_SETFL, ::fcntl(s.native(), F_GETFL) & ~O_NONBLOCK);
    send_at_once(s.native());
    r.kind = ConnectError::none;
    r.sock = std::move(s);
    return r;
}

std::optional<Peer> local_address(const Socket& s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(s.native(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
    return peer_of(a);
}

std::optional<Socket> udp_broadcaster() {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    if (!s.valid() || ::setsockopt(s.native(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return std::nullopt;
    return s;
}

bool udp_send_to(const Socket& s, const std::string& ip, std::uint16_t port, std::string_view data) {
    bool ok = false;
    sockaddr_in a = ipv4(ip, port, &ok);
    if (!ok) return false;
    ssize_t put = ::sendto(s.native(), data.data(), data.size(), MSG_NOSIGNAL,
                           reinterpret_cast<sockaddr*>(&a), sizeof a);
    return put == static_cast<ssize_t>(data.size());
}

UdpListenResult udp_listen(std::uint16_t port, int timeout_ms) {
    UdpListenResult r;
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
        r.error = error_text(errno);
        return r;
    }
    int on = 1;
    bool ok = false;
    sockaddr_in a = ipv4("0.0.0.0", port, &ok);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (::setsockopt(s.native(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(s.native(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::setsockopt(s.native(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        r.error = error_text(errno);
        return r;
    }
    r.sock = std::move(s);
    return r;
}

Datagram udp_receive(const Socket& s, std::size_t max) {
    Datagram d;
    d.bytes.resize(max);
    ssize_t got;
    do {
        got = ::recv(s.native(), d.bytes.data(), max, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        int err = errno;
        d.kind = (err == EAGAIN || err == EWOULDBLOCK) ? RecvKind::timeout : RecvKind::error;
        d.error = error_text(err);
        d.bytes.clear();
        return d;
    }
    d.bytes.resize(static_cast<std::size_t>(got));
    d.kind = RecvKind::data;
    return d;
}

std::optional<std::string> local_address_probe() {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    bool ok = false;
    sockaddr_in a = ipv4("10.255.255.255", 1, &ok);
    if (!s.valid() || ::connect(s.native(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return std::nullopt;
    auto local = local_address(s);
    if (!local) return std::nullopt;
    return local->ip;
}

Waker::Waker() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
    read_end_ = fds[0];
    write_end_ = fds[1];
}

Waker::~Waker() {
    if (read_end_ >= 0) ::close(read_end_);
    if (write_end_ >= 0) ::close(write_end_);
}

void Waker::wake() {
    char b = 1;
    [[maybe_unused]] ssize_t ignored = ::write(write_end_, &b, 1);
}

void Waker::drain() {
    char buf[64];
    while (::read(read_end_, buf, sizeof buf) > 0) {
    }
}

bool wait_writable(std::span<const NativeSocket> socks, std::vector<char>& writable,
                   const Waker& waker, int timeout_ms) {
    std::vector<pollfd> fds(socks.size() + 1);
    fds[0] = pollfd{waker.native(), POLLIN, 0};
    for (std::size_t i = 0; i < socks.size(); ++i) fds[i + 1] = pollfd{socks[i], POLLOUT, 0};
    int rc;
    do {
        rc = ::poll(fds.data(), fds.size(), timeout_ms);
    } while (rc < 0 && errno == EINTR);
    writable.assign(socks.size(), 0);
    if (rc < 0) return false;
    for (std::size_t i = 0; i < socks.size(); ++i)
        writable[i] = (fds[i + 1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
    return true;
}

bool wait_readable(const Socket& s, int timeout_ms) {
    pollfd fd{s.native(), POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&fd, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

bool wait_readable_any(std::span<const NativeSocket> socks, std::vector<char>& readable, int timeout_ms) {
    std::vector<pollfd> fds(socks.size());
    for (std::size_t i = 0; i < socks.size(); ++i) fds[i] = pollfd{socks[i], POLLIN, 0};
    int rc;
    do {
        rc = ::poll(fds.data(), fds.size(), timeout_ms);
    } while (rc < 0 && errno == EINTR);
    readable.assign(socks.size(), 0);
    if (rc < 0) return false;
    for (std::size_t i = 0; i < socks.size(); ++i)
        readable[i] = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    return true;
}

std::string login_name() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found)
        return found->pw_name;
    return {};
}

std::string display_name() { return {}; }

void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

unsigned usable_processors() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

bool enable_keepalive(NativeSocket s) {
    // 20 s quiet, then a probe every 5 s; 4 unanswered probes end it: 40 s.
    constexpr int idle = 20, interval = 5, probes = 4;
    static_assert(idle + interval * probes == dead_peer_seconds);
    int fd = s;
    bool ok = set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef TCP_KEEPIDLE
    ok = set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle) && ok;
#else
    ok = set_int(fd, IPPROTO_TCP, TCP_KEEPALIVE, idle) && ok;
#endif
    ok = set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval) && ok;
    ok = set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, probes) && ok;
#ifdef TCP_USER_TIMEOUT
    // Probes are not sent while data waits unacknowledged: this bounds that case.
    ok = set_int(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, dead_peer_seconds * 1000) && ok;
#endif
    return ok;
}

}  // namespace net
