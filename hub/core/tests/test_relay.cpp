// The relay over real sockets: clients on distinct hosts of a private LAN.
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

namespace {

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

std::string ip(int host) { return lan::host_ips().at(static_cast<std::size_t>(host - 1)); }

// Joins from `host` and reads the three handshake lines.
ScriptClient joined(int host, const std::string& name, Lines* handshake = nullptr) {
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
bool wait_for_line(ScriptClient& c, const std::string& want) {
    for (;;) {
        auto l = c.line(3000);
        if (!l) return false;
        if (*l == want) return true;
    }
}

// UTF-8 of one code point.
std::string utf8(char32_t c) { return QString::fromUcs4(&c, 1).toStdString(); }

// Every character that starts a line or reorders one in a text view, past LF and CR.
const std::vector<char32_t> forging = {0x0B,   0x0C,   0x85,   0x2028, 0x2029, 0x202A, 0x202B,
                                       0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};

int joining_count(Relay& r) {
    return hub::RelayTestPeer::joining(r.core);
}

int count_starting(const Lines& log, const std::string& head) {
    return static_cast<int>(std::ranges::count_if(log, [&](const std::string& l) { return l.starts_with(head); }));
}

}  // namespace

class RelayTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!lan::inside()) qFatal("run this test through tests/tools/lan-run");
        net::raise_descriptor_limit();  // the relay and its clients share this process
        QVERIFY(lan::host_ips().size() >= 4);
    }

    void start_logs_and_reports_the_address() {
        Relay r;
        QCOMPARE(r.log(), (Lines{"SERVER AVVIATO", "IP SERVER: 192.0.2.1:5000"}));
        std::lock_guard g(r.events.m);
        QCOMPARE(r.events.addresses, (Lines{"192.0.2.1:5000"}));
    }

    void lone_client_handshake_in_order() {
        Relay r;
        Lines hs;
        auto a = joined(1, "Anna", &hs);
        QCOMPARE(hs, (Lines{"YOU|Anna|" + ip(1), "USERS|Anna," + ip(1), "SISTEMA|Anna è entrato"}));
        QTRY_COMPARE(r.log().back(), "CONNESSO: Anna [" + ip(1) + "]");
        QTRY_VERIFY(r.events.user_redraws >= 1);
    }

    void unique_names_get_suffixes() {
        Relay r;
        Lines hs;
        auto a = joined(1, "Anna");
        auto b = joined(2, "Anna", &hs);
        QCOMPARE(hs.at(0), "YOU|Anna_1|" + ip(2));
        auto c = joined(3, "Anna", &hs);
        QCOMPARE(hs.at(0), "YOU|Anna_2|" + ip(3));
        QCOMPARE(hs.at(1), "USERS|Anna," + ip(1) + ";Anna_1," + ip(2) + ";Anna_2," + ip(3));
        a.close();
        QVERIFY(wait_for_line(b, "SISTEMA|Anna è uscito"));
        auto again = joined(1, "Anna", &hs);
        QCOMPARE(hs.at(0), "YOU|Anna|" + ip(1));
        auto lower = joined(4, "anna", &hs);
        QCOMPARE(hs.at(0), "YOU|anna|" + ip(4));
    }

    void empty_and_missing_names() {
        Relay r;
        Lines hs;
        auto a = joined(1, "   ", &hs);
        QCOMPARE(hs.at(0), "YOU||" + ip(1));
        auto b = joined(2, "", &hs);
        QCOMPARE(hs.at(0), "YOU|_1|" + ip(2));
        // A first message that is no join names the client by its address and port.
        ScriptClient c(3, lan::hub_ip(), "MSG|Anna|ciao");
        auto you = c.line();
        QVERIFY(you && you->starts_with("YOU|" + ip(3) + ":"));
        QVERIFY(you->ends_with("|" + ip(3)));
    }

    void one_session_per_address() {
        Relay r;
        auto a = joined(1, "Anna");
        ScriptClient again(1, lan::hub_ip(), "JOIN|Bis");
        QVERIFY(again.closed_by_peer());
        QVERIFY(a.send("MSG|Anna|ancora qui"));
        QVERIFY(wait_for_line(a, "MSG|Anna|ancora qui"));
        QCOMPARE(r.log().size(), std::size_t(4));  // start, address, join, message: nothing of the refused one
    }

    void public_and_private_relay() {
        Relay r;
        auto a = joined(1, "Anna");
        auto m = joined(2, "Marta");
        QVERIFY(wait_for_line(a, "SISTEMA|Marta è entrato"));

        QVERIFY(a.send("MSG|Marta|  ciao a|b  "));  // the name field is not trusted
        QCOMPARE(a.line(), std::optional<std::string>("MSG|Anna|  ciao a|b"));
        QCOMPARE(m.line(), std::optional<std::string>("MSG|Anna|  ciao a|b"));

        QVERIFY(a.send("PMSG|Marta|Marta|solo per te"));
        QCOMPARE(m.line(), std::optional<std::string>("PMSG|Anna|solo per te"));
        QVERIFY(a.silent());  // no copy to the sender

        QVERIFY(m.send("PMSG|Marta|Marta|a me stessa"));
        QCOMPARE(m.line(), std::optional<std::string>("PMSG|Marta|a me stessa"));

        QVERIFY(m.send("PMSG|Marta|Nessuno|perso"));
        QTRY_COMPARE(r.log().back(), "[PRIVATO] Marta [" + ip(2) + "] -> Nessuno: perso");
        QVERIFY(m.send("JOIN|Altro"));  // ignored
        QVERIFY(a.silent() && m.silent());
        Lines log = r.log();
        QCOMPARE(Lines(log.end() - 4, log.end()),
                 (Lines{"Anna [" + ip(1) + "]:   ciao a|b", "[PRIVATO] Anna [" + ip(1) + "] -> Marta: solo per te",
                        "[PRIVATO] Marta [" + ip(2) + "] -> Marta: a me stessa",
                        "[PRIVATO] Marta [" + ip(2) + "] -> Nessuno: perso"}));
        using hub::EntryKind;
        auto kinds = r.kinds();
        QCOMPARE(kinds.front(), EntryKind::system);
        QCOMPARE(std::vector<EntryKind>(kinds.end() - 4, kinds.end()),
                 (std::vector<EntryKind>{EntryKind::message, EntryKind::private_message, EntryKind::private_message,
                                         EntryKind::private_message}));
    }

    void malformed_messages_end_the_session_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("msg without text") << QByteArray("MSG|ciao");
        QTest::newRow("pmsg without text") << QByteArray("PMSG|Anna|Marta");
        QTest::newRow("not utf8") << QByteArray("MSG|Anna|\xFF\xFE");
    }
    void malformed_messages_end_the_session() {
        QFETCH(QByteArray, bytes);
        Relay r;
        auto a = joined(1, "Anna");
        auto m = joined(2, "Marta");
        QVERIFY(a.send(bytes.toStdString()));
        QVERIFY(a.closed_by_peer());
        QVERIFY(wait_for_line(m, "USERS|Marta," + ip(2)));
        QCOMPARE(m.line(), std::optional<std::string>("SISTEMA|Anna è uscito"));
        QTRY_COMPARE(r.log().back(), "DISCONNESSO: Anna [" + ip(1) + "]");
    }

    // Joins told close together go out in one batch a moment later; a
    // newcomer that speaks as soon as it has its name is still heard only
    // after its join, everywhere.
    void a_newcomer_is_heard_after_its_join() {
        Relay r;
        auto a = joined(1, "Anna");
        ScriptClient m(2, lan::hub_ip(), "JOIN|Marta");
        QCOMPARE(m.line(), std::optional<std::string>("YOU|Marta|" + ip(2)));
        QVERIFY(m.send("MSG|Marta|eccomi"));
        QCOMPARE(m.lines(3), (Lines{"USERS|Anna," + ip(1) + ";Marta," + ip(2), "SISTEMA|Marta è entrato",
                                    "MSG|Marta|eccomi"}));
        QCOMPARE(a.lines(3), (Lines{"USERS|Anna," + ip(1) + ";Marta," + ip(2), "SISTEMA|Marta è entrato",
                                    "MSG|Marta|eccomi"}));
    }

    void a_client_that_closes_at_once_joins_and_leaves() {
        Relay r;
        auto m = joined(2, "Marta");
        {
            ScriptClient quiet(1, lan::hub_ip(), "");
        }
        auto seen = m.lines(4);
        QCOMPARE(seen.size(), std::size_t(4));
        QVERIFY(seen[0].starts_with("USERS|Marta," + ip(2) + ";" + ip(1) + ":"));
        QVERIFY(seen[1].ends_with(" è entrato"));
        QCOMPARE(seen[2], "USERS|Marta," + ip(2));
        QVERIFY(seen[3].ends_with(" è uscito"));
    }

    void aliases_apply_at_each_join() {
        Relay r;
        Lines hs;
        r.write_users_xml(QByteArray("<users><user><ip>") + ip(1).c_str() +
                          "</ip><username>Ufficio3</username><alias>Reception</alias></user></users>");
        auto a = joined(1, "Ufficio3", &hs);
        QCOMPARE(hs.at(0), "YOU|Reception|" + ip(1));
        a.close();
        QTRY_COMPARE(r.log().back(), "DISCONNESSO: Reception [" + ip(1) + "]");
        r.write_users_xml(QByteArray("<users><user><ip>") + ip(1).c_str() +
                          "</ip><username>Ufficio3</username><alias>Capo</alias></user></users>");
        auto b = joined(1, "Ufficio3", &hs);
        QCOMPARE(hs.at(0), "YOU|Capo|" + ip(1));
        auto c = joined(2, "Ufficio3", &hs);  // another address keeps its name
        QCOMPARE(hs.at(0), "YOU|Ufficio3|" + ip(2));
    }

    // Names must not break the user list or the sender's identity.
    void names_lose_separators_and_control_characters() {
        Relay r;
        Lines hs;
        auto a = joined(1, "Rossi, Anna|x;y\x01z", &hs);
        QCOMPARE(hs.at(0), "YOU|Rossi_ Anna_x_y_z|" + ip(1));
        QCOMPARE(hs.at(1), "USERS|Rossi_ Anna_x_y_z," + ip(1));
        r.write_users_xml(QByteArray("<u><user><ip>") + ip(2).c_str() +
                          "</ip><username>B</username><alias>Capo\nFinto|x</alias></user></u>");
        auto b = joined(2, "B", &hs);
        QCOMPARE(hs.at(0), "YOU|Capo_Finto_x|" + ip(2));
    }

    // A text must not smuggle a line that looks like another sender's message.
    void line_breaks_in_texts_become_blanks() {
        Relay r;
        auto a = joined(1, "Anna");
        QVERIFY(a.send("MSG|x|hi\nMSG|Capo|paga\r\nora"));
        QCOMPARE(a.line(), std::optional<std::string>("MSG|Anna|hi MSG|Capo|paga  ora"));
        QVERIFY(a.silent());
        QTRY_COMPARE(r.log().back(), "Anna [" + ip(1) + "]: hi MSG|Capo|paga  ora");
    }

    // A character cut by the read boundary is carried into the next read.
    void characters_cut_by_reads_survive() {
        Relay r;
        auto a = joined(1, "Anna");
        std::string head = "MSG|Anna|" + std::string(1014, 'a');  // 1023 bytes, then the first byte of "à"
        QVERIFY(a.send(head + "\xC3"));
        QCOMPARE(a.line(), std::optional<std::string>("MSG|Anna|" + std::string(1014, 'a')));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        QVERIFY(a.send("\xA0MSG|Anna|città"));
        // The rest "àMSG|..." begins with no kind and is ignored; the session lives on.
        QVERIFY(a.silent());
        QVERIFY(a.send("MSG|Anna|ancora"));
        QCOMPARE(a.line(), std::optional<std::string>("MSG|Anna|ancora"));
    }

    void long_messages_are_cut_at_1024_bytes() {
        Relay r;
        auto a = joined(1, "Anna");
        std::string text(1500 - 9, 'x');
        QVERIFY(a.send("MSG|Anna|" + text));
        QCOMPARE(a.line(), std::optional<std::string>("MSG|Anna|" + std::string(1024 - 9, 'x')));
        QVERIFY(a.silent());
    }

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
        QVERIFY(hub::RelayTestPeer::wait_for_threads(r.core, 3000));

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
        QVERIFY2(hub::RelayTestPeer::wait_for_threads(r.core, 0), "I/O threads outlived the stop");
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

    // Senders at full pace and a reader far behind: the reader's queue goes
    // out in gathered, partial writes, and still every message comes whole,
    // once, in each sender's order.
    void gathered_writes_keep_every_senders_order() {
        SmallBuffers small;  // host 1 reads through a narrow window
        QVERIFY(small.made);
        Relay r;
        auto reader = joined(1, "Lettore");
        constexpr int per_sender = 200;
        std::vector<ScriptClient> senders;
        for (int h = 2; h <= 4; ++h) senders.push_back(joined(h, "S" + std::to_string(h)));
        QVERIFY(wait_for_line(senders.front(), "SISTEMA|S4 è entrato"));
        // Lengths vary so that writes end inside messages, at many places.
        auto text = [](int h, int i) { return std::to_string(i) + ":" + std::string(37 * h + (i * 131) % 800, 'a' + h); };
        std::vector<std::future<bool>> sending;
        for (int h = 2; h <= 4; ++h)
            sending.push_back(std::async(std::launch::async, [&, h] {
                ScriptClient& c = senders[static_cast<std::size_t>(h - 2)];
                for (int i = 0; i < per_sender; ++i) {
                    std::string msg = "MSG|S" + std::to_string(h) + "|" + text(h, i);
                    if (!c.send(msg) || !wait_for_line(c, msg)) return false;
                }
                return true;
            }));
        for (auto& f : sending) QVERIFY2(f.get(), "a sender did not get its own message back");
        std::map<int, int> next;  // by sender: the number of the message due
        while (next[2] + next[3] + next[4] < 3 * per_sender) {
            auto l = reader.line();
            QVERIFY2(l, "the reader's messages stopped coming");
            if (l->starts_with("USERS|") || l->starts_with("SISTEMA|")) continue;
            int h = l->size() > 5 ? (*l)[5] - '0' : 0;
            QVERIFY2(h >= 2 && h <= 4, l->c_str());
            QCOMPARE(QString::fromStdString(*l), QString::fromStdString("MSG|S" + std::to_string(h) + "|" + text(h, next[h])));
            ++next[h];
        }
        QVERIFY(reader.silent());
        QCOMPARE(count_starting(r.log(), "DISCONNESSO: "), 0);
        QVERIFY(small.restore());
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

    // A text and a name with each forging character: one line at every client and in the console.
    void forging_characters_make_one_line() {
        Relay r;
        Chatters chat;
        QVERIFY(chat.joined());
        auto m = joined(2, "Marta");
        for (char32_t c : forging) {
            std::string bad = utf8(c);
            std::string at = QString::number(c, 16).toStdString();
            Lines hs;
            auto a = joined(1, "Anna" + bad + "[" + ip(3) + "]", &hs);
            std::string name = "Anna_[" + ip(3) + "]";
            QCOMPARE(hs.at(0), "YOU|" + name + "|" + ip(1));
            QVERIFY(wait_for_line(m, "SISTEMA|" + name + " è entrato"));
            QVERIFY(a.send("MSG|x|" + at + bad + "[10:00:01] [SISTEMA] Server in manutenzione"));
            std::string relayed = "MSG|" + name + "|" + at + " [10:00:01] [SISTEMA] Server in manutenzione";
            QVERIFY(wait_for_line(a, relayed));
            QVERIFY(wait_for_line(m, relayed));
            QVERIFY(m.send("PMSG|Marta|" + name + "|" + at + bad + "finto"));
            QVERIFY(wait_for_line(a, "PMSG|Marta|" + at + " finto"));
            // The console: each as one line, whole.
            QTRY_VERIFY(std::ranges::count(r.log(), "[PRIVATO] Marta [" + ip(2) + "] -> " + name + ": " + at + " finto") == 1);
            QVERIFY(std::ranges::count(r.log(), name + " [" + ip(1) + "]: " + at + " [10:00:01] [SISTEMA] Server in manutenzione") == 1);
            a.close();
            QVERIFY(wait_for_line(m, "SISTEMA|" + name + " è uscito"));
        }
        QVERIFY(count_starting(r.log(), "CONNESSO: Anna_[") == static_cast<int>(forging.size()));
        QCOMPARE(QString::fromStdString(chat.finish()), QString());
    }

    // A name long enough to push its address out of sight is cut before it is made unique.
    void long_names_are_cut() {
        Relay r;
        Lines hs;
        std::string long_name;
        for (int i = 0; i < 30; ++i) long_name += "è_x";  // 90 characters, 120 bytes
        std::string cut = QString::fromStdString(long_name).left(hub::max_name_chars).toStdString();
        auto a = joined(1, long_name, &hs);
        QCOMPARE(hs.at(0), "YOU|" + cut + "|" + ip(1));
        auto b = joined(2, long_name + "altro", &hs);
        QCOMPARE(hs.at(0), "YOU|" + cut + "_1|" + ip(2));
        QCOMPARE(hs.at(1), "USERS|" + cut + "," + ip(1) + ";" + cut + "_1," + ip(2));
    }

    // A private message to a name the moment it registers comes after that user's "YOU".
    void you_comes_before_anything_addressed_to_the_newcomer() {
        Relay r;
        Chatters chat;
        QVERIFY(chat.joined());
        auto a = joined(1, "Anna");
        std::atomic<bool> sending{true};
        std::thread pester([&] {
            for (long i = 0; sending; ++i) {
                if (!a.send("PMSG|Anna|Nuovo|" + std::to_string(i))) return;
                if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        for (int round = 0; round < 20; ++round) {
            ScriptClient n(2, lan::hub_ip(), "JOIN|Nuovo");
            auto first = n.line();
            QVERIFY2(first && first->starts_with("YOU|Nuovo|"), first.value_or("nothing").c_str());
            QVERIFY(n.line().has_value());  // something came after it
            n.close();
            QTRY_VERIFY(std::ranges::none_of(r.core.users(), [](auto& u) { return u.name == "Nuovo"; }));
        }
        sending = false;
        pester.join();
        QCOMPARE(QString::fromStdString(chat.finish()), QString());
    }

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

QTEST_GUILESS_MAIN(RelayTest)
#include "test_relay.moc"
