#pragma once
// What the relay's tests share: a relay over real sockets, clients on
// distinct hosts of a private LAN, and the checks they make.
#include <QFile>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include "chatters.h"
#include "hub/core/relay.h"
#include "hub/core/names.h"
#include "lan.h"
#include "net/socket.h"
#include "relay.h"
#include "relay_peer.h"
#include "script_client.h"
#include "wire.h"

using testing_support::Chatters;
using testing_support::Datagrams;
using testing_support::Listener;
using testing_support::ScriptClient;
using Lines = std::vector<std::string>;

namespace relay_tests {

// Every program of these tests starts here: in a private LAN with four client hosts.
inline void enter_the_lan() {
    if (!lan::inside()) qFatal("run this test through tests/tools/lan-run");
    net::raise_descriptor_limit();  // the relay and its clients share this process
    if (lan::host_ips().size() < 4) qFatal("the private LAN has fewer than four client hosts");
}

// The relay of these tests, with a small outgoing bound by default, so that
// a client that stops reading is let go quickly.
struct Relay : testing_support::TestRelay {
    explicit Relay(bool start = true, hub::OutboxLimits limits = {1u << 20, std::chrono::seconds(10)})
        : TestRelay(start ? Start::now : Start::later, 0, limits) {}
    // History lines without their "HH:MM:SS - " head.
    Lines log() {
        Lines out;
        for (auto& e : core.history().since(0))
            out.push_back(hub::plain_line(e).substr(e.time().empty() ? 0 : e.time().size() + 3));
        return out;
    }
    std::vector<hub::EntryKind> kinds() {
        std::vector<hub::EntryKind> out;
        for (auto& e : core.history().since(0)) out.push_back(e.kind());
        return out;
    }
    void write_users_xml(const QByteArray& xml) {
        QFile f(dir.filePath("users.xml"));
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write users.xml");
        f.write(xml);
    }
};

inline std::string ip(int host) { return lan::host_ips().at(static_cast<std::size_t>(host - 1)); }

// Joins from `host` and reads the three handshake lines.
inline ScriptClient joined(int host, const std::string& name, Lines* handshake = nullptr) {
    ScriptClient c(host, lan::hub_ip(), "JOIN|" + name);
    Lines l = c.lines(3);
    if (handshake) *handshake = l;
    return c;
}

// Small socket buffers on host 1 and at the relay, so that what a client on
// host 1 leaves unread waits in the relay's own queue. The relay's buffers
// are put back however the test ends.
struct SmallBuffers {
    bool made = lan::run_in_host(1, "echo 4096 4096 4096 > /proc/sys/net/ipv4/tcp_rmem") == 0 &&
                std::system("echo 4096 16384 65536 > /proc/sys/net/ipv4/tcp_wmem") == 0;
    bool restored = false;
    bool restore() {
        if (!restored) restored = std::system("echo 4096 16384 4194304 > /proc/sys/net/ipv4/tcp_wmem") == 0;
        return restored;
    }
    ~SmallBuffers() { restore(); }
};

// Reads lines until one equals `want`; false if it never comes.
inline bool wait_for_line(ScriptClient& c, const std::string& want) {
    for (;;) {
        auto l = c.line(3000);
        if (!l) return false;
        if (*l == want) return true;
    }
}

// UTF-8 of one code point.
inline std::string utf8(char32_t c) { return QString::fromUcs4(&c, 1).toStdString(); }

// Every character that starts a line or reorders one in a text view, past LF and CR.
inline const std::vector<char32_t> forging = {0x0B,   0x0C,   0x85,   0x2028, 0x2029, 0x202A, 0x202B,
                                       0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};

inline int joining_count(Relay& r) {
    return hub::RelayTestPeer::joining(r.core);
}

inline int count_starting(const Lines& log, const std::string& head) {
    return static_cast<int>(std::ranges::count_if(log, [&](const std::string& l) { return l.starts_with(head); }));
}

}  // namespace relay_tests
