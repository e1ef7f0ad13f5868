// What the network library leaves to us, on the real system, inside the
// private network of lan-run.
#include <QTest>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "lan.h"
#include "net/socket.h"

namespace {

// Gives -1 when the system refuses the question, a value that none of the options tested here
// takes when set.
int option(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
    return value;
}

// Descriptors opened until the limit refuses one (at most `most`); all closed again.
int descriptors_to_spare(int most) {
    std::vector<int> fds;
    // The count is tested before the open, so reaching the bound leaves no extra descriptor
    // behind.
    for (int fd; static_cast<int>(fds.size()) < most && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fds.push_back(fd);
    for (int fd : fds) ::close(fd);
    return static_cast<int>(fds.size());
}

}  // namespace

class NetTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Runs before the other tests and aborts the whole program, so none of them works on the
        // machine's real network.
        if (!lan::inside()) qFatal("run this test through tests/tools/lan-run");
    }

    // A connection whose peer goes silent ends within dead_peer_seconds,
    // whether it idles (keep-alive probes) or has data in flight (user time-out).
    void keepalive_bounds_a_silent_peer() {
        asio::io_context io;
        // Port 0 lets the system pick a free port, which the client then reads from the listener.
        asio::ip::tcp::acceptor listener(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
        asio::ip::tcp::socket client(io), server(io);
        // One thread is enough: the system completes the connection in the listener's queue before
        // accept is called.
        client.connect(listener.local_endpoint());
        listener.accept(server);
        const int fd = client.native_handle();
        QCOMPARE(option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);  // off until asked for

        QVERIFY(net::enable_keepalive(fd));
        QCOMPARE(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        // Read back from the kernel, so the sum below checks what is in force and not the
        // constants that were passed in.
        int idle = option(fd, IPPROTO_TCP, TCP_KEEPIDLE), interval = option(fd, IPPROTO_TCP, TCP_KEEPINTVL),
            probes = option(fd, IPPROTO_TCP, TCP_KEEPCNT);
        QVERIFY(idle > 0 && interval > 0 && probes > 0);
        QCOMPARE(idle + interval * probes, net::dead_peer_seconds);
        QCOMPARE(option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), net::dead_peer_seconds * 1000);
    }

    void keepalive_refused_where_it_means_nothing() {
        asio::io_context io;
        asio::ip::udp::socket datagrams(io, asio::ip::udp::v4());
        // A datagram socket has no TCP options to set, so the result must be false even if the
        // general keep-alive switch is accepted.
        QVERIFY(!net::enable_keepalive(datagrams.native_handle()));
        QVERIFY(!net::enable_keepalive(-1));
    }

    void descriptor_limit_is_raised_to_the_hard_one() {
        rlimit before{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &before) == 0);
        QVERIFY2(before.rlim_max >= 1024, "the hard limit leaves no room to tell");
        rlimit low = before;
        // Only the soft limit goes down. An unprivileged process could not raise a lowered hard
        // limit again.
        low.rlim_cur = 64;
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &low) == 0);
        // Fewer than 64 can be opened because the descriptors the process already holds count too.
        QVERIFY(descriptors_to_spare(1000) < 64);  // the low limit bites

        net::raise_descriptor_limit();
        rlimit after{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &after) == 0);
        QCOMPARE(after.rlim_cur, before.rlim_max);
        QCOMPARE(after.rlim_max, before.rlim_max);  // never the hard one itself
        // Opening 1000 files works only with the raised limit; the 1024 asked for above leaves 24
        // for descriptors already open.
        QCOMPARE(descriptors_to_spare(1000), 1000);
        ::setrlimit(RLIMIT_NOFILE, &before);
    }

    // Counted from the affinity of the calling thread, not the machine.
    void usable_processors_follow_the_affinity() {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        QVERIFY(::sched_getaffinity(0, sizeof mine, &mine) == 0);
        std::vector<int> cpus;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &mine)) cpus.push_back(c);
        // Tries one processor, then two where the test itself may use two; a machine with one
        // makes a single round.
        for (std::size_t allowed = 1; allowed <= std::min<std::size_t>(cpus.size(), 2); ++allowed) {
            unsigned seen = 0;
            // The pinning happens in a thread of its own, so the test's thread keeps its affinity.
            // If pinning fails, seen stays 0 and the comparison fails. The join comes before the
            // read, so there is no race.
            std::thread pinned([&] {
                cpu_set_t set;
                CPU_ZERO(&set);
                for (std::size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &set);
                if (::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0) seen = net::usable_processors();
            });
            pinned.join();
            QCOMPARE(seen, static_cast<unsigned>(allowed));
        }
    }

    void local_address_probe_follows_the_route() {
        QCOMPARE(net::local_address_probe(), std::optional<std::string>(lan::hub_ip()));
        // The async policy forces a separate thread, so the isolation is not applied to the thread
        // that runs the tests. With no route there, the probe must give nothing.
        auto isolated = std::async(std::launch::async, [] {
            lan::isolate_thread();
            return net::local_address_probe();
        });
        QCOMPARE(isolated.get(), std::optional<std::string>());
    }

    void user_names() {
        QVERIFY(!net::login_name().empty());
        // Holds for the POSIX side, whose display name is a fixed empty string.
        QCOMPARE(net::display_name(), std::string());
    }
};

QTEST_GUILESS_MAIN(NetTest)
#include "test_net.moc"
