/*
 * Does the socket and process chores of the POSIX build by direct system calls. The functions keep
 * no state between calls, so their order is free. Failure shows as a plain value, be it false, an
 * empty string or a count of one, except that a refused descriptor limit passes silently.
 */
#include "net/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace net {

namespace {

bool set_int(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

bool enable_keepalive(NativeSocket s) {
    // 20 s quiet, then a probe every 5 s; 4 unanswered probes end it: 40 s.
    constexpr int idle = 20, interval = 5, probes = 4;
    static_assert(idle + interval * probes == dead_peer_seconds);
    int fd = s;
    bool ok = set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef TCP_KEEPIDLE
    // The call stands left of && so that it runs even after an earlier refusal: one missing option
    // does not keep the others from being set, yet ok stays false.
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

std::string login_name() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A user without an entry gives 0 with found still null, so both are tested. The name points
    // into buf and is copied into the returned string before buf is freed.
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
    // If the affinity cannot be read, control falls through to the count of processors online.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace net
