// The relay over real sockets. Clients that read slowly or not at all: dropped at their bound, or given the newest user list.
#include "relay_fixture.h"

using namespace relay_tests;

class SlowClientsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { enter_the_lan(); }

    void a_client_that_stops_reading_is_dropped_data() {
        QTest::addColumn<std::size_t>("bound");
        QTest::addColumn<int>("stall_ms");
        // Each row leaves only its own way to end the client within the test's 20 s.
        QTest::newRow("at its bound") << std::size_t(1u << 20) << 60'000;
        QTest::newRow("when its writes stall") << std::size_t(64u << 20) << 1000;
    }

    // One client that never reads must not hold up anyone, and is dropped at
    // its bound, or once nothing of its queue could be written for a while.
    void a_client_that_stops_reading_is_dropped() {
        QFETCH(std::size_t, bound);
        QFETCH(int, stall_ms);
        SmallBuffers small;  // the relay's own queue is what fills up
        QVERIFY(small.made);
        Relay r(true, hub::OutboxLimits{bound, std::chrono::milliseconds(stall_ms)});
        auto stuck = joined(1, "Fermo");
        auto a = joined(2, "Anna");
        auto m = joined(3, "Marta");
        QVERIFY(wait_for_line(a, "SISTEMA|Marta è entrato"));
        std::string text(1024 - 9, 'z');
        bool dropped = false;
        // The next relayed message. User lists and the drop's notice may come
        // before it, or between each other: the leave is sent by another session.
        auto next_msg = [&](ScriptClient& c) {
            for (;;) {
                auto got = c.line();
                if (got && got->starts_with("USERS|")) continue;
                if (got != std::optional<std::string>("SISTEMA|Fermo è uscito")) return got;
                dropped = true;
            }
        };
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; !dropped && std::chrono::steady_clock::now() - start < std::chrono::seconds(20); ++i) {
            QVERIFY(a.send("MSG|Anna|" + text));
            QCOMPARE(QString::fromStdString(next_msg(a).value_or("none")), QString::fromStdString("MSG|Anna|" + text));
            QCOMPARE(QString::fromStdString(next_msg(m).value_or("none")), QString::fromStdString("MSG|Anna|" + text));
        }
        QVERIFY2(dropped, "not dropped within 20 s");
        QTRY_VERIFY(std::ranges::count(r.log(), "DISCONNESSO: Fermo [" + ip(1) + "]") == 1);
        QVERIFY(stuck.closed_by_peer(5000));
        QVERIFY(small.restore());
    }

    void a_lagging_client_gets_the_newest_user_list_and_every_message() {
        SmallBuffers small;  // Lento falls 300 KB behind, well past the lag at which lists give way
        QVERIFY(small.made);
        Relay r;
        auto slow = joined(1, "Lento");
        auto a = joined(2, "Anna");
        Lines expected{"SISTEMA|Anna è entrato"};
        std::string text(1000, 'y');
        for (int i = 0; i < 300; ++i) {
            std::string msg = "MSG|Anna|" + std::to_string(i) + text;
            QVERIFY(a.send(msg));
            QVERIFY(wait_for_line(a, msg));
            expected.push_back(msg);
        }
        // Joins and leaves while Lento is behind: four user lists for him.
        {
            auto m = joined(3, "Marta");
            auto c = joined(4, "Carlo");
            m.close();
            QVERIFY(wait_for_line(a, "SISTEMA|Marta è uscito"));
        }
        QVERIFY(wait_for_line(a, "SISTEMA|Carlo è uscito"));
        for (auto n : {"SISTEMA|Marta è entrato", "SISTEMA|Carlo è entrato", "SISTEMA|Marta è uscito",
                       "SISTEMA|Carlo è uscito"})
            expected.push_back(n);

        Lines others, lists;
        while (others.size() < expected.size()) {
            auto l = slow.line();
            if (!l) break;
            (l->starts_with("USERS|") ? lists : others).push_back(*l);
        }
        QCOMPARE(others, expected);
        // The list of Anna's join went out before the buffers filled; of the four after, the newest.
        QCOMPARE(lists.size(), std::size_t(2));
        QCOMPARE(lists.back(), "USERS|Lento," + ip(1) + ";Anna," + ip(2));
        QVERIFY(slow.silent());
        QVERIFY(small.restore());
    }
};

QTEST_GUILESS_MAIN(SlowClientsTest)
#include "test_relay_slow_clients.moc"
