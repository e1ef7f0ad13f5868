/*
 * Does the same chores through Winsock and Win32 calls, keeping no state between them. Both name
 * lookups fill a fixed UTF-16 buffer and share one conversion to UTF-8; a failed lookup, or a name
 * too long for its buffer, ends as an empty string. There is no descriptor limit to raise here.
 */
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

namespace net {

namespace {

std::string narrow(const wchar_t* w) {
    // The length of -1 makes n count the final zero: "abc" gives 4, so the string gets 3
    // characters and the second call writes the zero onto the string's own terminator.
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string s(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

}  // namespace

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
    // Each round clears the lowest set bit, so the rounds count the processors: 1011 becomes 1010,
    // 1000, then 0, which makes 3.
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
