/*
 * Reads the layout of the test network from environment variables and moves threads or commands
 * into its hosts, each a named network namespace. A namespace is held per thread, so entering one
 * leaves the other running threads of the test where they are.
 */
#include "lan.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace lan {

namespace {
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
}  // namespace

bool inside() { return !env("QUORVO_LAN_HUB").empty(); }
std::string hub_ip() { return env("QUORVO_LAN_HUB"); }
std::string silent_ip() { return env("QUORVO_LAN_SILENT"); }

std::vector<std::string> host_ips() {
    std::vector<std::string> out;
    std::istringstream in(env("QUORVO_LAN_HOSTS"));
    for (std::string ip; in >> ip;) out.push_back(ip);
    return out;
}

InHost::InHost(int host) {
    // Opened before the switch, as the way back; thread-self, because another thread may be in a
    // different namespace.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    std::string path = "/run/netns/h" + std::to_string(host);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot enter " + path);
    }
    ::close(fd);
}

// Has to run on the thread that built the object, since setns moves only its caller.
InHost::~InHost() {
    if (home_ >= 0) {
        ::setns(home_, CLONE_NEWNET);
        ::close(home_);
    }
}

void isolate_thread() {
    if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("cannot make a network namespace");
}

int run_in_host(int host, const std::string& command) {
    // The command is wrapped in single quotes, so it must contain none itself.
    std::string full = "ip netns exec h" + std::to_string(host) + " sh -c '" + command + "'";
    return std::system(full.c_str());
}

}  // namespace lan
