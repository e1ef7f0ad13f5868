// The relay over real sockets. Connections that do not join: bounded per address and in all, their refusals logged.
#include "relay_fixture.h"

using namespace relay_tests;

class AdmissionsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { enter_the_lan(); }

    // Connections that never join hold a descriptor each: a few per address, then
    // closed at once; silent ones are let go after 10 s, and neither is logged
    // but for one line about the refusals.
    void connections_that_do_not_join_are_bounded() {
        Relay r;
        Chatters chat;
        QVERIFY(chat.joined());
        std::size_t before = r.log().size();
        std::vector<ScriptClient> silent;
        for (int i = 0; i < hub::max_joining_per_address; ++i) silent.emplace_back(4, lan::hub_ip(), "");
        QTest::qWait(200);  // all of them counted
        auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i) {
            ScriptClient more(4, lan::hub_ip(), "");
            QVERIFY(more.closed_by_peer(1000));
        }
        auto a = joined(1, "Anna");  // others join meanwhile
        QVERIFY(a.send("MSG|Anna|ci sono"));
        QVERIFY(wait_for_line(a, "MSG|Anna|ci sono"));
        for (auto& s : silent) QVERIFY(s.closed_by_peer(12000));
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        QVERIFY2(waited > 9.0, qPrintable(QString::number(waited)));
        ScriptClient late(4, lan::hub_ip(), "JOIN|Tardi");  // the address is free again
        QCOMPARE(late.line().value_or("").substr(0, 10), std::string("YOU|Tardi|"));
        QTRY_COMPARE(count_starting(r.log(), "CONNESSO: Tardi"), 1);
        Lines log = r.log();
        Lines added(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
        std::erase_if(added, [](const std::string& l) { return l.find("[127.4.0.") != std::string::npos; });  // the chatters
        QCOMPARE(count_starting(added, "CONNESSIONI RIFIUTATE: troppe in attesa [" + ip(4) + "]"), 1);
        QCOMPARE(count_starting(added, "CONNESSO: "), 2);  // Anna and Tardi, no silent one
        QVERIFY2(added.size() == 4, qPrintable(QString::fromStdString(std::accumulate(
                                        added.begin(), added.end(), std::string(), [](std::string a, const std::string& b) {
                                            return a + b + "\n";
                                        }))));  // and Anna's message
        QCOMPARE(QString::fromStdString(chat.finish()), QString());
    }
};

QTEST_GUILESS_MAIN(AdmissionsTest)
#include "test_relay_admissions.moc"
