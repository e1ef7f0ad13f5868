// The socket layer over real sockets, inside the private network of lan-run.
#include <QTest>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "lan.h"
#include "net/socket.h"

using namespace std::chrono;

namespace {

constexpr std::uint16_t port = 5400;

net::Socket listen_here(std::uint16_t p = port) {
    auto l = net::tcp_listen("0.0.0.0", p, -1);
    if (!l) qFatal("cannot listen on %u", p);
    return std::move(*l);
}

net::Socket connect_to(const std::string& host, std::uint16_t p = port) {
    auto r = net::tcp_connect(host, p);
    if (r.kind != net::ConnectError::none) qFatal("connect failed: %s", r.text.c_str());
    return std::move(r.sock);
}

template <class F>
auto timed(F f) {
    auto start = steady_clock::now();
    f();
    return duration_cast<milliseconds>(steady_clock::now() - start).count();
}

}  // namespace

class NetTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!lan::inside()) qFatal("run this test through tests/tools/lan-run");
        net::startup();
    }

    void listener_refuses_a_second_bind() {
        auto first = listen_here();
        std::string error;
        QVERIFY(!net::tcp_listen("0.0.0.0", port, -1, &error));
        QVERIFY(!error.empty());
    }

    void accept_and_read_are_woken_by_another_thread() {
        auto listener = listen_here();
        auto accepting = std::async(std::launch::async, [&] { return net::tcp_accept(listener).status; });
        std::this_thread::sleep_for(100ms);
        auto ms = timed([&] {
            net::wake(listener);
            QCOMPARE(accepting.get(), net::AcceptStatus::failed);
        });
        QVERIFY(ms < 1000);

        auto listener2 = listen_here(port + 1);
        auto client = connect_to("127.0.0.1", port + 1);
        auto accepted = net::tcp_accept(listener2);
        QCOMPARE(accepted.status, net::AcceptStatus::ok);
        QCOMPARE(accepted.conn.peer.ip, std::string("127.0.0.1"));
        net::Socket server = std::move(accepted.conn.sock);
        auto reading = std::async(std::launch::async, [&] {
            char buf[16];
            return net::recv_some(server, buf, sizeof buf);
        });
        std::this_thread::sleep_for(100ms);
        ms = timed([&] {
            net::wake(server);
            QVERIFY(reading.get() <= 0);
        });
        QVERIFY(ms < 1000);
    }

    void whole_writes_of_large_messages() {
        auto listener = listen_here();
        auto client = connect_to(lan::hub_ip());
        net::Socket server = std::move(net::tcp_accept(listener).conn.sock);
        std::string big(8 << 20, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
        auto writing = std::async(std::launch::async, [&] { return net::send_all(server, big); });
        std::string got;
        char buf[65536];
        while (got.size() < big.size()) {
            long n = net::recv_some(client, buf, sizeof buf);
            QVERIFY(n > 0);
            got.append(buf, static_cast<std::size_t>(n));
        }
        QVERIFY(writing.get());
        QVERIFY(got == big);
        // A write to a peer that has gone fails instead of killing the process.
        client.close();
        std::this_thread::sleep_for(50ms);
        bool ok = true;
        for (int i = 0; i < 50 && ok; ++i) ok = net::send_all(server, big.substr(0, 65536));
        QVERIFY(!ok);
    }

    void gathered_writes_stop_when_the_buffer_is_full() {
        auto listener = listen_here();
        auto client = connect_to(lan::hub_ip());
        net::Socket server = std::move(net::tcp_accept(listener).conn.sock);
        std::string chunk(4096, 'x');
        std::vector<std::string_view> parts(16, chunk);
        long total = 0, put = 1;
        while (put > 0 && total < (64 << 20)) {
            put = net::send_gather_nonblocking(server, parts);
            if (put > 0) total += put;
        }
        QCOMPARE(put, 0L);  // full, and it did not block
        QVERIFY(total > 0);
        net::Waker waker;
        std::vector<net::NativeSocket> socks{server.native()};
        std::vector<char> writable;
        QVERIFY(net::wait_writable(socks, writable, waker, 50));
        QCOMPARE(writable[0], char(0));
        std::thread([&] { waker.wake(); }).join();
        QVERIFY(net::wait_writable(socks, writable, waker, 5000));  // returns at once: woken
        waker.drain();
        // Reading makes room again.
        char buf[1 << 16];
        for (long read = 0; read < total;) read += net::recv_some(client, buf, sizeof buf);
        QVERIFY(net::wait_writable(socks, writable, waker, 1000));
        QCOMPARE(writable[0], char(1));
    }

    void connect_failures_tell_their_kind() {
        auto refused = net::tcp_connect("127.0.0.1", 5499);
        QCOMPARE(refused.kind, net::ConnectError::refused);
        QVERIFY(!refused.sock.valid());

        auto no_host = net::tcp_connect("", 5000);
        QCOMPARE(no_host.kind, net::ConnectError::other);
        auto bad_port = net::tcp_connect("127.0.0.1", 70000);
        QCOMPARE(bad_port.kind, net::ConnectError::other);
        QVERIFY(!bad_port.text.empty());
        auto unknown = net::tcp_connect("no-such-host.invalid", 5000);
        QCOMPARE(unknown.kind, net::ConnectError::other);

        auto unreachable = std::async(std::launch::async, [] {
            lan::isolate_thread();
            return net::tcp_connect("192.0.2.77", 5000).kind;
        });
        QCOMPARE(unreachable.get(), net::ConnectError::unreachable);

        std::ofstream("/proc/sys/net/ipv4/tcp_syn_retries") << 1;
        net::ConnectError kind{};
        auto ms = timed([&] { kind = net::tcp_connect(lan::silent_ip(), 5000).kind; });
        QCOMPARE(kind, net::ConnectError::timed_out);
        QVERIFY2(ms >= 1000 && ms < 10000, qPrintable(QString::number(ms)));
    }

    void local_address_probe_follows_the_route() {
        QCOMPARE(net::local_address_probe(), std::optional<std::string>(lan::hub_ip()));
        auto isolated = std::async(std::launch::async, [] {
            lan::isolate_thread();
            return net::local_address_probe();
        });
        QCOMPARE(isolated.get(), std::optional<std::string>());
    }

    void broadcast_reaches_other_hosts() {
        auto hosts = lan::host_ips();
        QVERIFY(hosts.size() >= 2);
        // A listener in each host, reusing the port as the client does.
        std::vector<net::Socket> listeners;
        for (int h = 1; h <= 2; ++h) {
            lan::InHost in(h);
            auto l = net::udp_listen(5001, 2000);
            QVERIFY2(l.error.empty(), l.error.c_str());
            listeners.push_back(std::move(l.sock));
        }
        {
            lan::InHost in(1);
            auto again = net::udp_listen(5001, 100);  // address reuse: a second bind works
            QVERIFY(again.error.empty());
            QCOMPARE(net::udp_receive(again.sock, 64).kind, net::RecvKind::timeout);
        }
        auto sender = net::udp_broadcaster();
        QVERIFY(sender);
        std::string big(1500, 'b');
        QVERIFY(net::udp_send_to(*sender, "255.255.255.255", 5001, "CHAT_SERVER|192.0.2.1|5000|QUORVO"));
        QVERIFY(net::udp_send_to(*sender, "255.255.255.255", 5001, big));
        for (auto& l : listeners) {
            auto d = net::udp_receive(l, 1024);
            QCOMPARE(d.kind, net::RecvKind::data);
            QCOMPARE(d.bytes, std::string("CHAT_SERVER|192.0.2.1|5000|QUORVO"));
            auto cut = net::udp_receive(l, 1024);
            QCOMPARE(cut.kind, net::RecvKind::data);
            QCOMPARE(cut.bytes.size(), std::size_t(1024));
        }
    }

    void user_names() {
        QVERIFY(!net::login_name().empty());
        QCOMPARE(net::display_name(), std::string());
    }
};

QTEST_GUILESS_MAIN(NetTest)
#include "test_net.moc"
