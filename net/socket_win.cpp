#include "net/socket.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#define SECURITY_WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mstcpip.h>
#include <security.h>
#include <secext.h>

#include <algorithm>
#include <chrono>
#include <climits>

namespace net {

namespace {

std::string error_text(int err) {
    char buf[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   static_cast<DWORD>(err), 0, buf, sizeof buf, nullptr);
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s.empty() ? "error " + std::to_string(err) : s;
}

sockaddr_in ipv4(const std::string& ip, std::uint16_t port, bool* ok) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    *ok = inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1;
    return a;
}

Peer peer_of(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, const_cast<in_addr*>(&a.sin_addr), buf, sizeof buf);
    return Peer{buf, ntohs(a.sin_port)};
}

// Every write is a whole message or a batch of them: waiting to merge small
// writes (and for delayed acknowledgements) only adds latency.
void send_at_once(SOCKET fd) {
    BOOL on = TRUE;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof on);
}

ConnectError kind_of(int err) {
    switch (err) {
    case WSAECONNREFUSED: return ConnectError::refused;
    case WSAETIMEDOUT: return ConnectError::timed_out;
    case WSAENETUNREACH: return ConnectError::unreachable;
    default: return ConnectError::other;
    }
}

std::string narrow(const wchar_t* w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string s(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

}  // namespace

NativeSocket Socket::invalid_native() { return INVALID_SOCKET; }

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
    if (valid()) ::closesocket(release());
}

void startup() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}

std::optional<Socket> tcp_listen(const std::string& host, std::uint16_t port, int backlog,
                                 std::string* error) {
    Socket s(::socket(AF_INET, SOCK_STREAM, 0));
    bool ok = false;
    sockaddr_in a = ipv4(host, port, &ok);
    // Exclusive use, so that no other program can bind the port on top of ours.
    BOOL on = TRUE;
    if (s.valid())
        ::setsockopt(s.native(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&on), sizeof on);
    if (!s.valid() || !ok || ::bind(s.native(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s.native(), backlog < 0 ? SOMAXCONN : backlog) != 0) {
        if (error) *error = ok ? error_text(WSAGetLastError()) : "invalid address";
        return std::nullopt;
    }
    return s;
}

AcceptResult tcp_accept(const Socket& listener) {
    sockaddr_in a{};
    int len = sizeof a;
    SOCKET fd = ::accept(listener.native(), reinterpret_cast<sockaddr*>(&a), &len);
    AcceptResult r;
    if (fd == INVALID_SOCKET) {
        r.error = WSAGetLastError();
        return r;
    }
    send_at_once(fd);
    r.status = AcceptStatus::ok;
    r.conn.sock = Socket(fd);
    r.conn.peer = peer_of(a);
    return r;
}

long recv_some(const Socket& s, char* buf, std::size_t n) {
    int got = ::recv(s.native(), buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
    return got == SOCKET_ERROR ? -1 : got;
}

ReadResult read_some(const Socket& s, char* buf, std::size_t n) {
    int got = ::recv(s.native(), buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
    if (got > 0) return {ReadStatus::data, static_cast<std::size_t>(got)};
    if (got == 0) return {ReadStatus::closed, 0};
    int err = WSAGetLastError();
    bool dead = err == WSAETIMEDOUT || err == WSAENETRESET || err == WSAECONNABORTED;
    return {dead ? ReadStatus::dead_peer : ReadStatus::failed, 0};
}

bool send_all(const Socket& s, std::string_view data) {
    while (!data.empty()) {
        int put = ::send(s.native(), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)), 0);
        if (put == SOCKET_ERROR || put == 0) return false;
        data.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

long send_gather_nonblocking(const Socket& s, std::span<const std::string_view> parts) {
    std::vector<WSABUF> bufs;
    bufs.reserve(parts.size());
    for (auto p : parts) bufs.push_back(WSABUF{static_cast<ULONG>(p.size()), const_cast<char*>(p.data())});
    u_long nonblocking = 1;
    ::ioctlsocket(s.native(), FIONBIO, &nonblocking);
    DWORD put = 0;
    int rc = ::WSASend(s.native(), bufs.data(), static_cast<DWORD>(bufs.size()), &put, 0, nullptr, nullptr);
    int err = rc == SOCKET_ERROR ? WSAGetLastError() : 0;
    u_long blocking = 0;
    ::ioctlsocket(s.native(), FIONBIO, &blocking);
    if (rc == SOCKET_ERROR) return err == WSAEWOULDBLOCK ? 0 : -1;
    return static_cast<long>(put);
}

void wake(const Socket& s) {
    if (!s.valid()) return;
    ::shutdown(s.native(), SD_BOTH);
    // A blocked accept does not return on shutdown; cancelling its I/O does.
    ::CancelIoEx(reinterpret_cast<HANDLE>(s.native()), nullptr);
}

void close_with_reset(Socket& s) {
    if (!s.valid()) return;
    linger off{1, 0};
    ::setsockopt(s.native(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off);
    s.close();
}

ConnectResult tcp_connect(const std::string& host, long port) { return tcp_connect_from("", host, port); }

ConnectResult tcp_connect_from(const std::string& local_ip, const std::string& host, long port) {
    ConnectResult r;
    if (host.empty()) {
        r.text = "empty host";
        return r;
    }
    if (port < 0 || port > 65535) {
        r.text = "port out of range: " + std::to_string(port);
        return r;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        r.text = "cannot resolve " + host + ": " + error_text(rc);
        return r;
    }
    sockaddr_in a = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    Socket s(::socket(AF_INET, SOCK_STREAM, 0));
    if (!s.valid()) {
        r.text = error_text(WSAGetLastError());
        return r;
    }
    if (!local_ip.empty()) {
        bool ok = false;
        sockaddr_in from = ipv4(local_ip, 0, &ok);
        if (!ok || ::bind(s.native(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            r.text = ok ? error_text(WSAGetLastError()) : "invalid local address";
            return r;
        }
    }
    if (::connect(s.native(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int err = WSAGetLastError();
        r.kind = kind_of(err);
        r.text = error_text(err);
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
    if (host.empty()) {
        r.text = "empty host";
        return r;
    }
    if (port < 0 || port > 65535) {
        r.text = "port out of range: " + std::to_string(port);
        return r;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        r.text = "cannot resolve " + host + ": " + error_text(rc);
        return r;
    }
    sockaddr_in a = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    Socket s(::socket(AF_INET, SOCK_STREAM, 0));
    if (!s.valid()) {
        r.text = error_text(WSAGetLastError());
        return r;
    }
    u_long nonblocking = 1;
    ::ioctlsocket(s.native(), FIONBIO, &nonblocking);
    if (::connect(s.native(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int err = WSAGetLastError();
        if (err != WSAEWOULDBLOCK) {
            r.kind = kind_of(err);
            r.text = error_text(err);
            return r;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        WSAPOLLFD fds[2] = {{s.native(), POLLWRNORM, 0}, {cancel.native(), POLLRDNORM, 0}};
        int got = ::WSAPoll(fds, 2, static_cast<INT>(std::max<long long>(0, left.count())));
        if (got == SOCKET_ERROR) {
            err = WSAGetLastError();
            r.kind = kind_of(err);
            r.text = error_text(err);
            return r;
        }
        if (fds[1].revents) {
            r.kind = ConnectError::cancelled;
            r.text = "cancelled";
            return r;
        }
        if (got == 0) {
            r.kind = ConnectError::timed_out;
            r.text = "no answer within " + std::to_string(timeout_ms) + " ms";
            return r;
        }
        int so_error = 0;
        int len = sizeof so_error;
        ::getsockopt(s.native(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
        if (so_error != 0) {
            r.kind = kind_of(so_error);
            r.text = error_text(so_error);
            return r;
        }
    }
    nonblocking = 0;
    ::ioctlsocket(s.native(), FIONBIO, &nonblocking);
    send_at_once(s.native());
    r.kind = ConnectError::none;
    r.sock = std::move(s);
    return r;
}

std::optional<Peer> local_address(const Socket& s) {
    sockaddr_in a{};
    int len = sizeof a;
    if (::getsockname(s.native(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
    return peer_of(a);
}

std::optional<Socket> udp_broadcaster() {
    Socket s(::socket(AF_INET, SOCK_DGRAM, 0));
    BOOL on = TRUE;
    if (!s.valid() ||
        ::setsockopt(s.native(), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&on), sizeof on) != 0)
        return std::nullopt;
    return s;
}

bool udp_send_to(const Socket& s, const std::string& ip, std::uint16_t port, std::string_view data) {
    bool ok = false;
    sockaddr_in a = ipv4(ip, port, &ok);
    if (!ok) return false;
    int put = ::sendto(s.native(), data.data(), static_cast<int>(data.size()), 0,
                       reinterpret_cast<sockaddr*>(&a), sizeof a);
    return put == static_cast<int>(data.size());
}

UdpListenResult udp_listen(std::uint16_t port, int timeout_ms) {
    UdpListenResult r;
    Socket s(::socket(AF_INET, SOCK_DGRAM, 0));
    if (!s.valid()) {
        r.error = error_text(WSAGetLastError());
        return r;
    }
    BOOL on = TRUE;
    DWORD timeout = static_cast<DWORD>(timeout_ms);
    bool ok = false;
    sockaddr_in a = ipv4("0.0.0.0", port, &ok);
    if (::setsockopt(s.native(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof on) != 0 ||
        ::bind(s.native(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::setsockopt(s.native(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout), sizeof timeout) != 0) {
        r.error = error_text(WSAGetLastError());
        return r;
    }
    r.sock = std::move(s);
    return r;
}

Datagram udp_receive(const Socket& s, std::size_t max) {
    Datagram d;
    d.bytes.resize(max);
    int got = ::recv(s.native(), d.bytes.data(), static_cast<int>(max), 0);
    if (got == SOCKET_ERROR) {
        int err = WSAGetLastError();
        if (err == WSAEMSGSIZE) {  // cut to max, like the POSIX side
            d.kind = RecvKind::data;
            return d;
        }
        d.kind = err == WSAETIMEDOUT ? RecvKind::timeout : RecvKind::error;
        d.error = error_text(err);
        d.bytes.clear();
        return d;
    }
    d.bytes.resize(static_cast<std::size_t>(got));
    d.kind = RecvKind::data;
    return d;
}

std::optional<std::string> local_address_probe() {
    Socket s(::socket(AF_INET, SOCK_DGRAM, 0));
    bool ok = false;
    sockaddr_in a = ipv4("10.255.255.255", 1, &ok);
    if (!s.valid() || ::connect(s.native(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return std::nullopt;
    auto local = local_address(s);
    if (!local) return std::nullopt;
    return local->ip;
}

// Winsock has no pipes to poll: a loopback datagram socket sends to itself.
Waker::Waker() {
    read_end_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    write_end_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    bool ok = false;
    sockaddr_in a = ipv4("127.0.0.1", 0, &ok);
    ::bind(read_end_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    ::getsockname(read_end_, reinterpret_cast<sockaddr*>(&a), &len);
    ::connect(write_end_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    u_long nonblocking = 1;
    ::ioctlsocket(read_end_, FIONBIO, &nonblocking);
}

Waker::~Waker() {
    ::closesocket(read_end_);
    ::closesocket(write_end_);
}

void Waker::wake() {
    char b = 1;
    ::send(write_end_, &b, 1, 0);
}

void Waker::drain() {
    char buf[64];
    while (::recv(read_end_, buf, sizeof buf, 0) > 0) {
    }
}

bool wait_writable(std::span<const NativeSocket> socks, std::vector<char>& writable,
                   const Waker& waker, int timeout_ms) {
    std::vector<WSAPOLLFD> fds(socks.size() + 1);
    fds[0] = WSAPOLLFD{waker.native(), POLLRDNORM, 0};
    for (std::size_t i = 0; i < socks.size(); ++i) fds[i + 1] = WSAPOLLFD{socks[i], POLLWRNORM, 0};
    int rc = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
    writable.assign(socks.size(), 0);
    if (rc == SOCKET_ERROR) return false;
    for (std::size_t i = 0; i < socks.size(); ++i)
        writable[i] = (fds[i + 1].revents & (POLLWRNORM | POLLERR | POLLHUP)) != 0;
    return true;
}

bool wait_readable(const Socket& s, int timeout_ms) {
    WSAPOLLFD fd{s.native(), POLLRDNORM, 0};
    return ::WSAPoll(&fd, 1, timeout_ms) > 0;
}

bool wait_readable_any(std::span<const NativeSocket> socks, std::vector<char>& readable, int timeout_ms) {
    std::vector<WSAPOLLFD> fds(socks.size());
    for (std::size_t i = 0; i < socks.size(); ++i) fds[i] = WSAPOLLFD{socks[i], POLLRDNORM, 0};
    int rc = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
    readable.assign(socks.size(), 0);
    if (rc == SOCKET_ERROR) return false;
    for (std::size_t i = 0; i < socks.size(); ++i)
        readable[i] = (fds[i].revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
    return true;
}

std::string login_name() {
    wchar_t buf[257] = {};
    DWORD size = 257;
    if (!GetUserNameW(buf, &size)) return {};
    return narrow(buf);
}

std::string display_name() {
    wchar_t buf[512] = {};
    ULONG size = 512;
    if (!GetUserNameExW(NameDisplay, buf, &size)) return {};
    return narrow(buf);
}

void raise_descriptor_limit() {}

unsigned usable_processors() {
    DWORD_PTR process = 0, system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) return 1;
    unsigned n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
}

// Not in every SDK's headers; the value is Windows' own.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif

bool enable_keepalive(NativeSocket s) {
    // Windows sends ten probes: 20 s quiet, then one every 2 s, 40 s in all.
    tcp_keepalive k{1, 20'000, 2'000};
    static_assert(20 + 2 * 10 == dead_peer_seconds);
    DWORD returned = 0;
    bool ok = ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &k, sizeof k, nullptr, 0, &returned, nullptr, nullptr) == 0;
    DWORD max_retransmit = dead_peer_seconds;  // seconds
    ok = ::setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&max_retransmit),
                      sizeof max_retransmit) == 0 && ok;
    return ok;
}

}  // namespace net
