// A relay whose machine drops off the network without a word: the relay core
// runs on host h1 of the private LAN, and the link of h1 is cut at the bridge.
// The client notices through its connection's keep-alive, goes through the
// reconnect loop, and is back within a cycle once the relay is.
#include <QTest>

#include <chrono>
#include <cstdlib>

#include "desk/core/connection.h"
#include "desk/core/session.h"
#include "fake_ui.h"
#include "protocol/text.h"
#include "relay.h"

using Clock = std::chrono::steady_clock;
using testing_support::TestRelay;
using namespace std::chrono_literals;

namespace {

bool set_link_of_host_1(const char* updown) {
    return std::system((std::string("ip link set e1 ") + updown).c_str()) == 0;
}

}  // namespace

class DeadRelayTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!lan::inside() || lan::host_ips().empty()) qFatal("run this test through tests/tools/lan-run --hosts 1");
    }

    void a_relay_that_vanishes_is_noticed_and_found_again() {
        auto relay = std::make_unique<TestRelay>(TestRelay::Start::now, 1);
        FakeUi ui;  // outlives the session's threads, also when a check fails early
        desk::Session session(ui);
        session.toggle(lan::host_ips()[0]);
        std::string me = proto::capitalize(desk::get_username());
        QVERIFY(ui.wait_line("[SISTEMA] " + me + " è entrato", 5000));

        // Switched off: not a byte more, not even a reset.
        QVERIFY(set_link_of_host_1("down"));
        auto cut = Clock::now();
        QVERIFY2(ui.wait_line("[SISTEMA] Server disconnesso", 65000), "the dead relay was not noticed within 65 s");
        QVERIFY(Clock::now() - cut <= 60s);
        QVERIFY(ui.wait_line("[SISTEMA] Disconnesso dal server."));
        QVERIFY(ui.wait_line("[SISTEMA] Tentativo di riconnessione..."));
        // The machine restarts its relay afresh; the first retry has failed by then.
        QVERIFY(relay->stop());
        QVERIFY(QTest::qWaitFor([&] { ui.pump(10); return session.link() == desk::Link::waiting_to_retry; }, 15000));
        relay = std::make_unique<TestRelay>(TestRelay::Start::now, 1);
        QVERIFY(set_link_of_host_1("up"));
        auto back = Clock::now();
        QVERIFY2(ui.wait_line("[SISTEMA] Connesso al server.", 31000, 2), "not back within 31 s of the relay's return");
        QVERIFY(Clock::now() - back <= 31s);
        QVERIFY(ui.wait_line("[SISTEMA] " + me + " è entrato", 3000, 2));
        session.stop();
    }
};

QTEST_GUILESS_MAIN(DeadRelayTest)
#include "test_dead_relay.moc"
