// The beacon listener over real sockets, inside the private network of lan-run:
// the test is 192.0.2.1, beacons come from host h1 (192.0.2.11).
#include <QTest>

#include <chrono>
#include <thread>

#include "desk/core/session.h"
#include "fake_ui.h"
#include "lan.h"
#include "wire.h"

using namespace std::chrono;
using desk::ServerAddress;

namespace {

// A socket of host h1 that broadcasts to the beacon port.
class Broadcaster {
public:
    Broadcaster() {
        lan::InHost in(1);
        sock_ = testing_support::Datagrams::on(0);
        if (!sock_) qFatal("no broadcast socket in h1");
    }
    void send(std::string_view datagram) { QVERIFY(sock_->send_to("255.255.255.255", 5001, datagram)); }

private:
    std::optional<testing_support::Datagrams> sock_;
};

// Waits until the current address is `want`, sending `datagram` again every
// 200 ms as a relay repeats its beacon (the listener may still be binding).
bool heard(desk::Session& session, Broadcaster& from, std::string_view datagram, const ServerAddress& want) {
    auto until = steady_clock::now() + 3s;
    while (steady_clock::now() < until) {
        from.send(datagram);
        for (int i = 0; i < 20; ++i) {
            if (session.address() == want) return true;
            std::this_thread::sleep_for(10ms);
        }
    }
    return false;
}

}  // namespace

class BeaconListenerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!lan::inside()) qFatal("run this test through tests/tools/lan-run");
    }

    void beacon_from_another_host_sets_the_address_it_names() {
        FakeUi ui;
        desk::Session session(ui);
        QVERIFY(session.start_beacon_listener());
        Broadcaster h1;
        // Sent by h1, naming h2: the source address plays no part.
        QVERIFY(heard(session, h1, "CHAT_SERVER|192.0.2.12|5000|QUORVO", {"192.0.2.12", 5000}));
        QVERIFY(heard(session, h1, "CHAT_SERVER|192.0.2.13|6200|QUORVO|extra", {"192.0.2.13", 6200}));
    }

    void stray_datagrams_do_not_end_the_listener() {
        FakeUi ui;
        desk::Session session(ui);
        QVERIFY(session.start_beacon_listener());
        Broadcaster h1;
        QVERIFY(heard(session, h1, "CHAT_SERVER|192.0.2.12|5000|QUORVO", {"192.0.2.12", 5000}));

        h1.send("CHAT_SERVER|192.0.2.66|\xFF\xFE|QUORVO");  // not UTF-8: ignored
        h1.send("HELLO|192.0.2.67|5000");                   // no beacon: ignored
        QVERIFY(heard(session, h1, "CHAT_SERVER|192.0.2.50", {"192.0.2.50", 5000}));
        QVERIFY(heard(session, h1, "CHAT_SERVER|192.0.2.51|abc|QUORVO", {"192.0.2.51", 5000}));
        // Still listening after all of them, and the stray ones changed nothing.
        QVERIFY(heard(session, h1, "CHAT_SERVER|192.0.2.12|6123|QUORVO", {"192.0.2.12", 6123}));
    }

    // 10 000 datagrams a second (noise, half-beacons, oversized ones) must not
    // end or drown the listener: the next good beacon is heard at once.
    void a_flood_of_datagrams_does_not_drown_the_next_beacon() {
        FakeUi ui;
        desk::Session session(ui);
        QVERIFY(session.start_beacon_listener());
        Broadcaster h1;
        QVERIFY(heard(session, h1, "CHAT_SERVER|192.0.2.12|5000|QUORVO", {"192.0.2.12", 5000}));
        std::string noise(1400, '\0');
        std::uint32_t x = 12345;
        auto start = steady_clock::now();
        long sent = 0;
        while (sent < 20000) {  // 10 000 a second when the machine keeps up, never faster
            for (auto& c : noise) c = static_cast<char>(x = x * 1103515245u + 12345u);
            std::string d = sent % 3 == 0 ? "CHAT_SERVER|" + noise.substr(0, sent % 1400) : noise.substr(0, sent % 1400);
            h1.send(d);
            ++sent;
            std::this_thread::sleep_until(start + microseconds(100 * sent));
        }
        auto flood_end = steady_clock::now();
        QVERIFY(heard(session, h1, "CHAT_SERVER|192.0.2.77|5000|QUORVO", {"192.0.2.77", 5000}));
        QVERIFY(steady_clock::now() - flood_end < 1s);
    }

    // The network thread ends only once the listener has.
    void a_stop_ends_it_at_once() {
        FakeUi ui;
        desk::Session session(ui);
        QVERIFY(session.start_beacon_listener());
        Broadcaster h1;
        QVERIFY(heard(session, h1, "CHAT_SERVER|192.0.2.12|5000|QUORVO", {"192.0.2.12", 5000}));
        auto start = steady_clock::now();
        session.stop();
        QVERIFY(steady_clock::now() - start < 1s);
    }
};

QTEST_GUILESS_MAIN(BeaconListenerTest)
#include "test_beacon_listener.moc"
