// The relay over real sockets. Starting and stopping: the start's lines, the beacon, a stop mid-handshake and mid-write, a taken port.
#include "relay_fixture.h"

using namespace relay_tests;

class RunControlTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { enter_the_lan(); }

    void start_logs_and_reports_the_address() {
        Relay r;
        QCOMPARE(r.log(), (Lines{"SERVER AVVIATO", "IP SERVER: 192.0.2.1:5000"}));
        std::lock_guard g(r.events.m);
        QCOMPARE(r.events.addresses, (Lines{"192.0.2.1:5000"}));
    }

    void stop_closes_everyone_quietly_and_restart_works() {
        Relay r;
        auto a = joined(1, "Anna");
        auto m = joined(2, "Marta");
        auto c = joined(3, "Carlo");
        QVERIFY(wait_for_line(a, "SISTEMA|Carlo è entrato"));
        QVERIFY(wait_for_line(m, "SISTEMA|Carlo è entrato"));
        r.core.stop();
        for (auto* client : {&a, &m, &c}) {
            auto l = client->line(2000);
            QVERIFY2(!l || l->starts_with("SISTEMA|Carlo") || l->starts_with("USERS|"),
                     "only lines from before the stop");
            QVERIFY(client->closed_by_peer());
        }
        QVERIFY(r.core.users().empty());
        Lines log = r.log();
        QCOMPARE(Lines(log.end() - 4, log.end()),
                 (Lines{"DISCONNESSO: Anna [" + ip(1) + "]", "DISCONNESSO: Marta [" + ip(2) + "]",
                        "DISCONNESSO: Carlo [" + ip(3) + "]", "SERVER FERMATO"}));
        QVERIFY(hub::RelayTestPeer::thread_ended(r.core));

        QVERIFY(r.start());
        auto again = joined(1, "Anna");
        again.close();
        QTRY_COMPARE(r.log().back(), "DISCONNESSO: Anna [" + ip(1) + "]");
        QCOMPARE(r.log().at(log.size()), std::string("SERVER AVVIATO"));
    }

    // A stop ends connections in their handshake and connections with writes
    // waiting alike, cancels their timers and returns long before a
    // handshake's time would run out; the port is free, and a start works.
    void stop_ends_connections_mid_handshake_and_mid_write() {
        SmallBuffers small;  // what Fermo leaves unread waits in the relay
        QVERIFY(small.made);
        Relay r;
        auto stuck = joined(1, "Fermo");
        auto a = joined(2, "Anna");
        std::vector<ScriptClient> silent;
        for (int i = 1; i <= 100; ++i) silent.emplace_back(0, "127.0.0.1", "", "127.8.0." + std::to_string(i));
        QTRY_COMPARE(joining_count(r), 100);
        std::string text(1000, 'w');
        for (int i = 0; i < 100; ++i) {
            std::string msg = "MSG|Anna|" + std::to_string(i) + text;
            QVERIFY(a.send(msg));
            QVERIFY(wait_for_line(a, msg));
        }
        auto stopped = std::async(std::launch::async, [&] { r.core.stop(); });
        if (stopped.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            qFatal("stop did not return within 5 s: it waits for a handshake or a write");
        QVERIFY2(hub::RelayTestPeer::thread_ended(r.core), "the I/O thread outlived the stop");
        for (auto& s : silent) QVERIFY(s.closed_by_peer(1000));
        QVERIFY(stuck.closed_by_peer());
        QVERIFY(a.closed_by_peer());
        QCOMPARE(r.log().back(), std::string("SERVER FERMATO"));
        QVERIFY(Listener::on("0.0.0.0", 5000));  // the port is free again
        QVERIFY(r.start());
        QCOMPARE(joining_count(r), 0);
        auto again = joined(1, "Fermo");
        QVERIFY(again.send("MSG|Fermo|di nuovo"));
        QVERIFY(wait_for_line(again, "MSG|Fermo|di nuovo"));
    }

    void a_taken_port_logs_nothing() {
        auto other = Listener::on("0.0.0.0", 5000);
        QVERIFY(other);
        Relay r(false);
        r.core.start();
        QTest::qWait(300);
        QVERIFY(!r.core.running());
        QVERIFY(r.log().empty());
        r.core.stop();
        QCOMPARE(r.log(), Lines{"SERVER FERMATO"});
        std::lock_guard g(r.events.m);
        QVERIFY(r.events.addresses.empty());
    }

    void beacon_timing_and_end() {
        std::optional<Datagrams> listener;
        {
            lan::InHost in(4);  // only the listener: threads started in a host stay there
            listener = Datagrams::on(5001);
        }
        QVERIFY(listener);
        auto started = std::chrono::steady_clock::now();
        Relay r;
        std::vector<double> at;  // seconds since start, one per beacon
        while (at.size() < 5) {
            auto d = listener->receive(100);
            if (!d) continue;
            QCOMPARE(*d, std::string("CHAT_SERVER|192.0.2.1|5000|QUORVO"));
            at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }
        QVERIFY2(at[0] >= 0.45 && at[0] < 1.0, qPrintable(QString::number(at[0])));
        for (std::size_t i = 1; i < at.size(); ++i) {
            double gap = at[i] - at[i - 1];
            QVERIFY2(gap > 0.25 && gap < 0.5, qPrintable(QString::number(gap)));
        }
        r.core.stop();
        QTest::qWait(400);
        while (listener->receive(100)) {
        }
        for (int i = 0; i < 8; ++i) QVERIFY(!listener->receive(100));
    }

    // Stops and starts while handshakes are in flight: every line of a run
    // lies between its start and its stop, and who is listed is alive.
    void stop_and_start_while_joining() {
        Relay r;
        std::atomic<bool> joining{true};
        std::mutex held_lock;
        std::map<std::string, ScriptClient> held;  // by the name each asked for
        std::thread joiner([&] {
            // From many addresses: one session per address would refuse most of them.
            for (int n = 0; joining && n < 400; ++n) {
                std::string name = "j" + std::to_string(n);
                ScriptClient c(0, "127.0.0.1", "JOIN|" + name,
                               "127.7." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1));
                std::lock_guard g(held_lock);
                if (c.connected()) held.emplace(name, std::move(c));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        for (int i = 0; i < 6; ++i) {
            QTest::qWait(30 + 20 * i);
            r.core.stop();
            QVERIFY(r.start());
        }
        QTest::qWait(300);
        joining = false;
        joiner.join();
        // Who the log says is online in the last run, with every line checked for its place.
        auto online_by_log = [&] {
            bool in_run = false;
            std::set<std::string> online;
            for (const auto& l : r.log()) {
                if (l == "SERVER AVVIATO") {
                    if (in_run || !online.empty()) qFatal("a start inside a run");
                    in_run = true;
                } else if (l == "SERVER FERMATO") {
                    if (!in_run || !online.empty()) qFatal("a stop that leaves users online, or outside a run");
                } else if (l.starts_with("CONNESSO: ")) {
                    if (!in_run || !online.insert(l.substr(10)).second) qFatal("%s outside its run", l.c_str());
                } else if (l.starts_with("DISCONNESSO: ")) {
                    if (!in_run || online.erase(l.substr(13)) != 1) qFatal("%s unmatched", l.c_str());
                }
                if (l == "SERVER FERMATO") in_run = false;
            }
            if (!in_run) qFatal("the last run is not running");
            return online;
        };
        auto listed = [&] {
            std::set<std::string> out;
            for (const auto& u : r.core.users()) out.insert(u.name + " [" + u.ip + "]");
            return out;
        };
        // Handshakes still in flight settle; then the log and the list agree.
        QTRY_VERIFY_WITH_TIMEOUT(listed() == online_by_log(), 5000);
        std::lock_guard g(held_lock);
        for (const auto& u : r.core.users()) {
            auto c = held.find(u.name);
            QVERIFY2(c != held.end(), u.name.c_str());
            QVERIFY(c->second.send("MSG|x|vivo"));
            QVERIFY2(wait_for_line(c->second, "MSG|" + u.name + "|vivo"), u.name.c_str());
        }
    }

    // Destroying a relay that runs ends its run, its sessions and its handshakes, and returns.
    void destroying_a_running_relay_returns() {
        QTemporaryDir dir;
        testing_support::EventsRecorder events;
        auto relay = std::make_unique<hub::Relay>(events, hub::RelayOptions{.workdir = dir.path().toStdString()});
        relay->start();
        QTRY_VERIFY(relay->running());
        auto a = joined(1, "Anna");
        ScriptClient silent(2, lan::hub_ip(), "");
        QTest::qWait(100);
        auto done = std::async(std::launch::async, [&] { relay.reset(); });
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) qFatal("~Relay did not return");
        QVERIFY(a.closed_by_peer());
        QVERIFY(silent.closed_by_peer());
        QVERIFY(Listener::on("0.0.0.0", 5000));  // the port is free again
    }

    // Last: takes the route away from this namespace.
    void without_a_route_the_address_is_loopback() {
        QCOMPARE(std::system("ip route del default"), 0);
        Relay r;
        QCOMPARE(r.log(), (Lines{"SERVER AVVIATO", "IP SERVER: 127.0.0.1:5000"}));
        ScriptClient a(0, "127.0.0.1", "JOIN|Locale");
        QCOMPARE(a.line(), std::optional<std::string>("YOU|Locale|127.0.0.1"));
        QCOMPARE(std::system("ip route add default dev br0"), 0);
    }
};

QTEST_GUILESS_MAIN(RunControlTest)
#include "test_relay_run_control.moc"
