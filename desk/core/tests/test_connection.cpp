// Connection control and the client session against the real relay core,
// over sockets in the private LAN of lan-run (the relay is 192.0.2.1).
#include <QTest>

#include <cstdlib>
#include <fstream>
#include <future>

#include "desk/core/connection.h"
#include "desk/core/kept_address.h"
#include "desk/core/network.h"
#include "desk/core/session.h"
#include "session_peer.h"
#include "fake_ui.h"
#include "hub/core/relay.h"
#include "protocol/text.h"
#include "relay.h"
#include "wire.h"

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

// A client: its state, its window stand-in, and the host it runs on.
struct Client {
    explicit Client(int host = 0) : ui(host) {}
    FakeUi ui;  // outlives the session's threads
    desk::Session session{ui};
    desk::SessionPeer peer{session};
    std::string typed = "auto";  // what the IP entry holds
    void press_connect() { session.toggle(typed); }
    bool connected() const { return session.connected(); }
};

using Relay = testing_support::TestRelay;

// A stand-in relay on `port`, which the session's connection (just made, no
// attempt of its own) is connected to; its wire is not connected on failure.
testing_support::Wire connected_to_stand_in(desk::Session& session, unsigned short port) {
    auto listener = testing_support::Listener::on("127.0.0.1", port);
    if (!listener) return {};
    desk::SessionPeer peer(session);
    auto conn = std::make_shared<desk::Connection>(peer.io(), 1);
    std::error_code ec;
    conn->sock.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec) return {};
    peer.connected_over(conn);
    return listener->accept();
}

}  // namespace

class ConnectionTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

private slots:
    void initTestCase() {
        if (!lan::inside()) qFatal("run this test through tests/tools/lan-run");
        // The silent neighbour's entry goes when a host's link joins the
        // bridge (the bridge's address changes then): set it again.
        QCOMPARE(std::system(("ip neigh replace " + lan::silent_ip() + " lladdr 02:00:00:00:00:fe dev br0 nud permanent").c_str()), 0);
        QVERIFY(QDir::setCurrent(dir.path()));  // server.txt is read from here
    }

    void address_order_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("current");  // "" for none
        QTest::addColumn<QString>("server_txt");  // "-" for no file
        QTest::addColumn<QString>("host");  // "-" for no address
        QTest::addColumn<int>("port");
        QTest::newRow("typed wins") << "192.0.2.9" << "10.0.0.1" << "10.9.9.9:7000" << "192.0.2.9" << 6000;
        QTest::newRow("typed with blanks") << "  h.lan " << "" << "-" << "h.lan" << 6000;
        QTest::newRow("auto: current") << "auto" << "10.0.0.1" << "10.9.9.9:7000" << "10.0.0.1" << 6000;
        QTest::newRow("AUTO with blanks") << " AUTO " << "10.0.0.1" << "-" << "10.0.0.1" << 6000;
        QTest::newRow("Auto") << "Auto" << "10.0.0.1" << "-" << "10.0.0.1" << 6000;
        QTest::newRow("empty entry") << "" << "10.0.0.1" << "-" << "10.0.0.1" << 6000;
        QTest::newRow("server.txt") << "auto" << "" << "10.9.9.9:7000" << "10.9.9.9" << 7000;
        QTest::newRow("server.txt host alone") << "auto" << "" << "10.9.9.9" << "10.9.9.9" << 5000;
        QTest::newRow("nothing anywhere") << "auto" << "" << "-" << "-" << 0;
        QTest::newRow("typed host and port") << "10.0.0.5:7100" << "10.0.0.1" << "-" << "10.0.0.5" << 7100;
        QTest::newRow("typed host and port, blanks around each") << " h.lan : 7200 " << "" << "-" << "h.lan" << 7200;
        QTest::newRow("a port that is no number: one host") << "10.0.0.5:x" << "" << "-" << "10.0.0.5:x" << 6000;
    }
    void address_order() {
        QFETCH(QString, typed);
        QFETCH(QString, current);
        QFETCH(QString, server_txt);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFile::remove("server.txt");
        if (server_txt != "-") std::ofstream("server.txt") << server_txt.toStdString() << "\n";
        FakeUi ui;
        desk::Session session(ui);
        desk::SessionPeer(session).set_address({current.isEmpty() ? std::nullopt : std::optional(current.toStdString()), 6000});
        auto chosen = session.choose_address(typed.toStdString());
        QFile::remove("server.txt");
        if (host == "-") {
            QVERIFY(!chosen);
            return;
        }
        QVERIFY(chosen);
        QCOMPARE(QString::fromStdString(chosen->ip.value_or("?")), host);
        QCOMPARE(int(chosen->port), port);
        QCOMPARE(session.address(), *chosen);  // the choice stays current
        // Back to "auto": the typed address stays until a beacon replaces it.
        QCOMPARE(session.choose_address("auto"), chosen);
    }

    void the_name_sent_is_capitalised() {
        Client c;
        c.session.connect();
        QCOMPARE(c.peer.username(), proto::capitalize(desk::get_username()));
        QVERIFY(!c.peer.username().empty());
        FakeUi& ui = c.ui;
        QCOMPARE(ui.bare_lines(), Lines{"Ricerca server..."});
    }

    void lines_from_the_relay_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("shown");  // "" for no line
        QTest::addColumn<QString>("note");   // "" for no notification
        QTest::addColumn<bool>("read_on");
        auto row = [](const char* tag, const char* line, const char* shown, const char* note, bool on = true) {
            QTest::newRow(tag) << QString::fromUtf8(line) << QString::fromUtf8(shown) << QString::fromUtf8(note) << on;
        };
        row("public from another", "MSG|Marta|ciao|tutti", "Marta: ciao|tutti", "Messaggio pubblico|Marta: ciao|tutti");
        row("own public echo", "MSG|Anna|ciao", "Anna: ciao", "");
        row("private", "PMSG|Marta|psst", "[PRIVATO] Marta: psst", "Messaggio privato|Marta: psst|Marta");
        row("notice", "SISTEMA|Marta è entrato", "[SISTEMA] Marta è entrato", "");
        row("empty notice", "SISTEMA|", "[SISTEMA] ", "");
        row("malformed public", "MSG|Marta", "", "");
        row("no kind", "CIAO|x", "", "");
        row("line separator in a text", "MSG|Marta|ciao\u2028[10:00:00] Bea: falso", "Marta: ciao [10:00:00] Bea: falso",
            "Messaggio pubblico|Marta: ciao [10:00:00] Bea: falso");
        row("override in a name", "PMSG|Ma\u202Ertam|x", "[PRIVATO] Ma_rtam: x", "Messaggio privato|Ma_rtam: x|Ma\u202Ertam");
        row("paragraph separator in a notice", "SISTEMA|a\u2029b\u2066c", "[SISTEMA] a b c", "");
        row("you with four fields", "YOU|An|na|192.0.2.11", "[DEBUG receive] ", "", false);
        row("users with two commas", "USERS|Rossi, Anna,192.0.2.12", "[DEBUG receive] ", "", false);
    }
    void lines_from_the_relay() {
        QFETCH(QString, line);
        QFETCH(QString, shown);
        QFETCH(QString, note);
        QFETCH(bool, read_on);
        Client c;
        FakeUi& ui = c.ui;
        c.peer.set_identity({"Anna", "192.0.2.11"});
        ui.rows = {"keep [1.1.1.1]"};
        QCOMPARE(c.session.handle_line(line.toStdString()), read_on);
        Lines expected;
        if (!shown.isEmpty()) expected.push_back(shown.toStdString());
        Lines got = ui.bare_lines();
        if (!read_on) {  // the debug line carries its own wording
            QCOMPARE(got.size(), std::size_t(1));
            QVERIFY(got[0].starts_with("[DEBUG receive] "));
            QCOMPARE(ui.rows, Lines{"keep [1.1.1.1]"});
        } else {
            QCOMPARE(got, expected);
        }
        QCOMPARE(ui.notes, note.isEmpty() ? Lines{} : Lines{note.toStdString()});
        QCOMPARE(c.session.identity().my_name, std::optional<std::string>("Anna"));
    }

    void identity_and_user_list() {
        Client c;
        FakeUi& ui = c.ui;
        auto handle_line = [&](const std::string& line) { return c.session.handle_line(line); };
        QVERIFY(handle_line("MSG|Marta|prima di YOU"));
        QVERIFY(ui.notes.empty());  // nobody is "another" before YOU
        QVERIFY(handle_line("USERS|Anna,192.0.2.11;beta,1.1.1.1"));
        QCOMPARE(ui.rows, (Lines{"Anna [192.0.2.11]", "beta [1.1.1.1]"}));
        QVERIFY(handle_line("YOU|Anna|192.0.2.11"));
        QVERIFY(handle_line("USERS|beta,1.1.1.1;Anna,192.0.2.11;Alfa,1.1.1.2;alfa,1.1.1.3"));
        QCOMPARE(ui.rows, (Lines{"Alfa [1.1.1.2]", "alfa [1.1.1.3]", "beta [1.1.1.1]"}));
        QVERIFY(handle_line("USERS|Fin\u2028to,1.1.1.4;Bea\u202E,1.1.1.5"));
        QCOMPARE(ui.rows, (Lines{"Bea_ [1.1.1.5]", "Fin_to [1.1.1.4]"}));  // one row each, as they are
        QVERIFY(handle_line("USERS|"));
        QVERIFY(ui.rows.empty());
        QVERIFY(handle_line("YOU||192.0.2.11"));  // an empty name is no name
        QVERIFY(handle_line("MSG|Marta|dopo"));
        QVERIFY(ui.notes.empty());
    }

    // After a line that cannot be read, the rest of that read waits for the next one.
    void a_bad_line_defers_the_rest_of_its_read() {
        Client c;
        FakeUi& ui = c.ui;
        auto relay = connected_to_stand_in(c.session, 5600);
        QVERIFY(relay.connected());
        c.peer.receive(c.peer.client());
        QVERIFY(relay.send("SISTEMA|uno\nYOU|a|b|c\nSISTEMA|d\xFF" "ue\nSISTEMA|tr"));
        QTest::qWait(300);
        ui.pump(10);
        Lines l = ui.bare_lines();
        QCOMPARE(l.size(), std::size_t(2));
        QCOMPARE(l[0], std::string("[SISTEMA] uno"));
        QVERIFY(l[1].starts_with("[DEBUG receive] "));
        QVERIFY(relay.send("e\n"));
        QVERIFY(ui.wait_line("[SISTEMA] tre"));
        QCOMPARE(ui.bare_lines().at(2), std::string("[SISTEMA] due"));  // invalid byte dropped
        relay.close();  // the relay goes away: the loss is reported and handed to the UI thread
        QVERIFY(ui.wait_line("[SISTEMA] Server disconnesso"));
    }

    // Sends queue up behind a relay that does not read yet: none is lost,
    // cut or reordered once it does.
    void a_burst_of_sends_goes_out_whole_and_in_order() {
        Client c;
        auto relay = connected_to_stand_in(c.session, 5602);
        QVERIFY(relay.connected());
        c.peer.set_identity({"Anna", "127.0.0.1"});
        std::string expected;
        const std::string filler(2000, 'x');  // 2000 of them: megabytes, past what the sockets hold
        for (int i = 0; i < 2000; ++i) {
            std::string text = std::to_string(i) + filler;
            desk::Addressee to = i % 2 ? desk::Addressee{desk::Addressee::Kind::user, "Marta"} : desk::Addressee{};
            QCOMPARE(c.session.send(text, to), desk::SendResult::sent);
            expected += i % 2 ? proto::build_pmsg("Anna", "Marta", text) : proto::build_msg("Anna", text);
        }
        std::string got;
        while (got.size() < expected.size() && relay.read(got, 5000) == testing_support::Read::data) {
        }
        QCOMPARE(got.size(), expected.size());
        QVERIFY(got == expected);
    }

    // Meant for a user who has left: the client says so and writes nothing;
    // the second press goes to everyone.
    void a_message_for_a_user_who_left_is_not_sent() {
        Client c;
        FakeUi& ui = c.ui;
        auto relay = connected_to_stand_in(c.session, 5603);
        QVERIFY(relay.connected());
        c.peer.set_identity({"Anna", "127.0.0.1"});
        QCOMPARE(c.session.send("solo per te", {desk::Addressee::Kind::gone, "Mar\u202Eta"}),
                 desk::SendResult::refused);
        QCOMPARE(ui.bare_lines(), Lines{"[SISTEMA] Mar_ta non è più connesso: messaggio non inviato"});
        std::string got;
        QCOMPARE(relay.read(got, 300), testing_support::Read::quiet);
        QCOMPARE(c.session.send("solo per te", {}), desk::SendResult::sent);
        QCOMPARE(relay.read(got, 3000), testing_support::Read::data);
        QCOMPARE(got, proto::build_msg("Anna", "solo per te"));
    }

    void sending_needs_text_and_a_connection() {
        Client c;
        FakeUi& ui = c.ui;
        QCOMPARE(c.session.send("ciao", {}), desk::SendResult::kept);
        c.peer.set_link(desk::Link::connected);  // no socket
        QCOMPARE(c.session.send("ciao", {}), desk::SendResult::kept);
        QVERIFY(ui.lines.empty());
    }

    void a_session_end_to_end() {
        Relay relay;
        Client anna, marta(1);
        anna.typed = marta.typed = lan::hub_ip();
        anna.press_connect();
        QCOMPARE(anna.ui.bare_lines(), Lines{"Ricerca server..."});
        anna.ui.pump(500);
        QVERIFY(!anna.connected());  // not before 800 ms
        QVERIFY(anna.ui.wait_line("[SISTEMA] Connesso al server.", 2000));
        QVERIFY(anna.connected());
        std::string me = anna.peer.username();
        QVERIFY(anna.ui.wait_line("[SISTEMA] " + me + " è entrato"));
        Lines first = anna.ui.bare_lines();
        QCOMPARE(Lines(first.begin(), first.begin() + 4),
                 (Lines{"Ricerca server...", "[SISTEMA] Connessione non cifrata", "[SISTEMA] Connesso al server.",
                        "[SISTEMA] " + me + " è entrato"}));
        QVERIFY(anna.ui.rows.empty());  // only herself online

        marta.press_connect();
        QVERIFY(marta.ui.wait_line("[SISTEMA] Connesso al server."));
        std::string marta_name = me + "_1";  // same login name, another machine
        QVERIFY(QTest::qWaitFor([&] { anna.ui.pump(10); return anna.ui.rows == Lines{marta_name + " [" + lan::host_ips()[0] + "]"}; }, 3000));

        QCOMPARE(anna.session.send("ciao a tutti", {}), desk::SendResult::sent);
        QVERIFY(marta.ui.wait_line(me + ": ciao a tutti"));
        QVERIFY(anna.ui.wait_line(me + ": ciao a tutti"));
        QCOMPARE(marta.ui.notes, Lines{"Messaggio pubblico|" + me + ": ciao a tutti"});
        QVERIFY(anna.ui.notes.empty());

        QCOMPARE(marta.session.send("solo tu", {desk::Addressee::Kind::user, me}), desk::SendResult::sent);
        QCOMPARE(marta.ui.bare_lines().back(), "[PRIVATO A " + me + "] solo tu");
        QVERIFY(anna.ui.wait_line("[PRIVATO] " + marta_name + ": solo tu"));
        QCOMPARE(anna.ui.notes, Lines{"Messaggio privato|" + marta_name + ": solo tu|" + marta_name});
    }

    // What the entry held is kept for the next start once a connection to it
    // worked; an attempt that failed keeps nothing.
    void the_address_that_worked_is_kept() {
        Relay relay;
        Client c;
        const auto before = desk::kept_address();
        c.typed = lan::hub_ip() + ":5999";  // nothing listens there
        c.press_connect();
        QVERIFY(c.ui.wait_line("[SISTEMA] Server non disponibile"));
        QCOMPARE(desk::kept_address(), before);
        c.typed = " " + lan::hub_ip() + ":5000 ";
        c.press_connect();
        QVERIFY(c.ui.wait_line("[SISTEMA] Connesso al server."));
        QCOMPARE(desk::kept_address(), std::optional<std::string>(c.typed));
    }

    void each_failure_says_its_kind() {
        Client refused, timed_out, other;
        refused.typed = lan::hub_ip();  // no relay there
        refused.press_connect();
        QVERIFY(refused.ui.wait_line("[SISTEMA] Server non disponibile"));

        other.typed = lan::hub_ip() + ":70000";  // no such port
        other.press_connect();
        QVERIFY(QTest::qWaitFor([&] { other.ui.pump(10); return other.ui.bare_lines().size() == 2; }, 5000));
        QVERIFY(other.ui.bare_lines()[1].starts_with("[DEBUG connect] "));

        // A neighbour that never answers: the attempt gives up after 10 s
        // (the system's own connect time-out is two minutes).
        timed_out.typed = lan::silent_ip();
        timed_out.press_connect();
        auto asked = std::chrono::steady_clock::now();
        timed_out.ui.pump(1500);
        QCOMPARE(timed_out.session.link(), desk::Link::connecting);
        timed_out.press_connect();  // during the attempt: nothing
        QVERIFY(QTest::qWaitFor([&] { timed_out.ui.pump(10); return timed_out.ui.bare_lines().size() == 2; }, 20000));
        QCOMPARE(QString::fromStdString(timed_out.ui.bare_lines().at(1)), QString("[SISTEMA] Timeout di connessione"));
        QVERIFY(std::chrono::steady_clock::now() - asked >= std::chrono::milliseconds(desk::attempt_delay_ms + desk::connect_timeout_ms));

        // No route at all: the attempt's socket is opened on a thread of a network of its own.
        Client unreachable;
        unreachable.peer.set_typed("192.0.2.77");
        unreachable.peer.set_link(desk::Link::searching);
        std::async(std::launch::async, [&] {
            lan::isolate_thread();
            unreachable.peer.try_connect();
        }).get();
        QVERIFY(QTest::qWaitFor([&] { unreachable.ui.pump(10); return !unreachable.ui.bare_lines().empty(); }, 3000));
        QCOMPARE(unreachable.ui.bare_lines(), Lines{"[SISTEMA] Rete non disponibile"});

        // A failed attempt starts no retry.
        refused.ui.pump(1500);
        QCOMPARE(refused.ui.bare_lines().size(), std::size_t(2));
        QVERIFY(!refused.session.reconnecting());
        QCOMPARE(refused.ui.links, (std::vector<desk::Link>{desk::Link::searching, desk::Link::connecting, desk::Link::idle}));
    }

    // What each failure of a connect is taken for, from the system's own error
    // (the users' texts for each kind are above).
    void a_connect_failure_has_its_kind_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("timeout_ms");
        QTest::addColumn<bool>("isolated");  // opened on a thread of a network with no route at all
        QTest::addColumn<int>("kind");
        using K = desk::ConnectError;
        QTest::newRow("nothing listens: refused") << QString::fromStdString(lan::hub_ip()) << 5999 << 5000 << false << int(K::refused);
        QTest::newRow("a neighbour that never answers: timed out by the bound")
            << QString::fromStdString(lan::silent_ip()) << 5000 << 500 << false << int(K::timed_out);
        // Nobody answers for the address on the link (about 3 s of asking).
        QTest::newRow("no such host on the LAN: unreachable") << "192.0.2.200" << 5000 << 10000 << false << int(K::unreachable);
        QTest::newRow("no route: unreachable") << "192.0.2.77" << 5000 << 5000 << true << int(K::unreachable);
        QTest::newRow("a name nobody knows: other") << "relay.invalid" << 5000 << 5000 << false << int(K::other);
        QTest::newRow("port out of range: other") << QString::fromStdString(lan::hub_ip()) << 70000 << 5000 << false << int(K::other);
    }
    void a_connect_failure_has_its_kind() {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(int, timeout_ms);
        QFETCH(bool, isolated);
        QFETCH(int, kind);
        desk::Network network;
        auto c = std::make_shared<desk::Connection>(network.io(), 1);
        auto open = [&] { c->sock.open(asio::ip::tcp::v4()); };
        if (isolated)
            std::async(std::launch::async, [&] { lan::isolate_thread(); open(); }).get();
        else
            open();
        std::promise<desk::Dialled> outcome;
        network.post([&] {
            desk::dial(c, host.toStdString(), port, std::chrono::milliseconds(timeout_ms),
                       [&](desk::Dialled r) { outcome.set_value(r); });
        });
        auto got = outcome.get_future();
        QVERIFY2(got.wait_for(std::chrono::milliseconds(timeout_ms) + 5s) == std::future_status::ready, "no outcome");
        desk::Dialled r = got.get();
        QVERIFY2(int(r.kind) == kind, r.text.c_str());
        QVERIFY(!r.text.empty());
    }

    void no_address_anywhere() {
        Client c;
        c.press_connect();
        c.ui.pump(1000);
        QCOMPARE(c.ui.bare_lines(), (Lines{"Ricerca server...", "Server non trovato"}));
    }

    void a_press_while_searching_does_nothing() {
        Relay relay;
        Client c;
        c.typed = lan::hub_ip();
        c.press_connect();
        c.ui.pump(300);
        c.press_connect();  // while searching
        c.ui.pump(2000);
        Lines l = c.ui.bare_lines();
        QCOMPARE(std::ranges::count(l, "Ricerca server..."), 1);
        QCOMPARE(std::ranges::count(l, "[SISTEMA] Connesso al server."), 1);
        QCOMPARE(relay.core.users().size(), std::size_t(1));
    }

    void disconnect_by_hand_stays_disconnected() {
        Relay relay;
        Client c;
        c.typed = lan::hub_ip();
        c.press_connect();
        QVERIFY(c.ui.wait_line("[SISTEMA] " + c.peer.username() + " è entrato"));  // everything of the join is in
        c.ui.rows = {"x [1.1.1.1]"};
        c.press_connect();  // now "Disconnetti"
        QVERIFY(!c.connected());
        QVERIFY(c.ui.rows.empty());
        c.ui.pump(1500);
        Lines l = c.ui.bare_lines();
        QVERIFY2(l.back() == "[SISTEMA] Disconnesso dal server.", l.back().c_str());
        QCOMPARE(std::ranges::count(l, "[SISTEMA] Server disconnesso"), 0);
        QCOMPARE(std::ranges::count(l, "[SISTEMA] Tentativo di riconnessione..."), 0);
        QVERIFY(!c.session.reconnecting());
        QVERIFY(relay.wait_for_users(0, 3000));
    }

    void a_lost_connection_comes_back_by_itself() {
        Relay relay;
        Client c;
        c.typed = lan::hub_ip();
        c.press_connect();
        QVERIFY(c.ui.wait_line("[SISTEMA] " + c.peer.username() + " è entrato"));  // everything of the join is in
        std::size_t before = c.ui.bare_lines().size();
        relay.core.stop();
        QVERIFY(relay.start());  // back before the first retry comes due
        QVERIFY(c.ui.wait_line("[SISTEMA] Connesso al server.", 5000, 2));
        Lines l = c.ui.bare_lines();
        QCOMPARE(Lines(l.begin() + static_cast<long>(before), l.begin() + static_cast<long>(before) + 6),
                 (Lines{"[SISTEMA] Server disconnesso", "[SISTEMA] Disconnesso dal server.",
                        "[SISTEMA] Tentativo di riconnessione...", "Ricerca server...",
                        "[SISTEMA] Connessione non cifrata", "[SISTEMA] Connesso al server."}));
        QVERIFY(QTest::qWaitFor([&] { return !c.session.reconnecting(); }, 3000));  // the loop ends at its next check
    }

    // A desk that starts before its relay: start-up finds no address, the
    // reconnect loop waits, and the relay's first beacon starts an attempt at
    // once instead of at the loop's next round, 30 s later.
    void a_desk_started_before_its_relay_joins_at_its_first_beacon() {
        Client c;
        QVERIFY(c.session.start_beacon_listener());
        c.session.auto_connect("auto");
        QVERIFY(c.ui.wait_line("Server non trovato"));
        c.ui.pump(100);
        QVERIFY(c.session.reconnecting());
        QCOMPARE(c.session.link(), desk::Link::waiting_to_retry);
        Relay relay(Relay::Start::now, 1);
        auto started = std::chrono::steady_clock::now();
        QVERIFY(c.ui.wait_line("[SISTEMA] Connesso al server.", 5000));
        QVERIFY(std::chrono::steady_clock::now() - started < 3s);
        Lines l = c.ui.bare_lines();
        QCOMPARE(std::ranges::count(l, "[SISTEMA] Tentativo di riconnessione..."), 0);
        QCOMPARE(std::ranges::count(l, "Ricerca server..."), 2);  // start-up's and the beacon's
    }

    // Beacons start attempts only while the loop waits, never after the user
    // pressed "Disconnetti": here the loop of a failed start-up was waiting
    // when the user connected by hand, and disconnected again.
    void a_beacon_starts_nothing_after_disconnect_by_hand() {
        Relay relay(Relay::Start::now, 1);
        Client c;
        c.session.auto_connect("192.0.2.99:5000");  // nobody there
        QVERIFY(QTest::qWaitFor([&] { c.ui.pump(10); return c.session.link() == desk::Link::waiting_to_retry; }, 10000));
        QVERIFY(c.session.start_beacon_listener());
        c.typed = lan::host_ips()[0] + ":5000";
        c.press_connect();
        QVERIFY(c.ui.wait_line("[SISTEMA] Connesso al server."));
        c.press_connect();  // "Disconnetti"
        QVERIFY(c.ui.wait_line("[SISTEMA] Disconnesso dal server."));
        c.ui.pump(2000);  // six beacons or so
        QCOMPARE(c.ui.bare_lines().back(), std::string("[SISTEMA] Disconnesso dal server."));
        QCOMPARE(c.session.link(), desk::Link::idle);
    }

    // The reconnect loop ends once a check finds the connection up. A loss
    // between that check and the clearing of `reconnecting` found the flag
    // set and started no loop of its own: this one must carry on.
    void the_reconnect_loop_outlives_a_loss_in_its_last_gap_data() {
        QTest::addColumn<int>("link_at_the_end");
        QTest::addColumn<bool>("leaves");
        QTest::newRow("still connected: the loop ends") << int(desk::Link::connected) << true;
        QTest::newRow("lost in the gap: the loop goes on") << int(desk::Link::waiting_to_retry) << false;
        QTest::newRow("ended by hand in the gap: the loop goes on") << int(desk::Link::idle) << false;
    }
    void the_reconnect_loop_outlives_a_loss_in_its_last_gap() {
        QFETCH(int, link_at_the_end);
        QFETCH(bool, leaves);
        Client c;
        c.peer.set_reconnecting(true);
        c.peer.set_link(desk::Link(link_at_the_end));
        QCOMPARE(c.peer.leave_reconnect_loop(), leaves);
        QCOMPARE(c.session.reconnecting(), !leaves);  // a loop that goes on holds the flag
    }

    // A relay that is not ours sends a line without end: past 16 MiB the
    // connection ends as a lost relay, and the client tries again by itself.
    void a_line_past_the_bound_ends_the_connection() {
        auto listener = testing_support::Listener::on("127.0.0.1", 5601);
        QVERIFY(listener);
        Client c;
        c.typed = "127.0.0.1";
        c.peer.set_address({"127.0.0.1", 5601});
        c.press_connect();
        c.ui.pump(1000);  // the attempt comes due and connects
        auto relay = listener->accept_plain();
        QVERIFY2(relay.connected(), relay.error().c_str());
        QVERIFY(c.ui.wait_line("[SISTEMA] Connesso al server."));
        // Each send gives up after its bound (as long as the wait below: a
        // client under the thread checker on a busy machine reads slowly), so
        // the sender is never left blocked on a client that stopped reading.
        std::jthread flood([&] {
            std::string chunk(1 << 20, 'x');
            relay.send("SISTEMA|prima\n");
            for (int i = 0; i < 17; ++i)
                if (!relay.send(chunk, 60000)) return;
        });
        QVERIFY(c.ui.wait_line("[SISTEMA] Server disconnesso", 60000));
        QVERIFY(c.ui.wait_line("[SISTEMA] Tentativo di riconnessione..."));
        Lines l = c.ui.bare_lines();
        QVERIFY(std::ranges::count(l, "[SISTEMA] prima") == 1);
        QVERIFY(c.session.reconnecting());
    }

    // Twenty thousand messages from the relay at once: every one is shown,
    // in order, and notified.
    void a_flood_from_the_relay_arrives_whole() {
        Relay relay;
        Client c;
        c.typed = lan::hub_ip();
        c.press_connect();
        QVERIFY(c.ui.wait_line("[SISTEMA] " + c.peer.username() + " è entrato"));
        const int count = 20000;
        for (int i = 0; i < count; ++i) relay.broadcast(proto::build_relayed_msg("Marta", "messaggio " + std::to_string(i)));
        // Checked on the last line alone: copying every line at each look is slow under the sanitizers.
        const std::string last = "Marta: messaggio " + std::to_string(count - 1);
        QVERIFY2(QTest::qWaitFor([&] {
                     c.ui.pump(10);
                     std::lock_guard g(c.ui.m);
                     return !c.ui.lines.empty() && desk::line_text(c.ui.lines.back()).ends_with(last);
                 }, 120000),
                 "the last line did not arrive within 120 s");
        Lines l = c.ui.bare_lines();
        auto first = std::ranges::find(l, "Marta: messaggio 0");
        QVERIFY(first != l.end());
        for (int i = 0; i < count; ++i, ++first)
            if (*first != "Marta: messaggio " + std::to_string(i)) QFAIL(first->c_str());
        std::lock_guard g(c.ui.m);
        QCOMPARE(c.ui.notes.size(), std::size_t(count));
    }

    // Ending the program during an attempt towards a host that never answers
    // does not wait for the attempt's time-out.
    void stopping_cancels_an_attempt() {
        Client c;
        c.typed = lan::silent_ip();
        c.press_connect();
        c.ui.pump(1200);
        QCOMPARE(c.session.link(), desk::Link::connecting);
        auto before = std::chrono::steady_clock::now();
        c.session.stop();
        QVERIFY(std::chrono::steady_clock::now() - before < std::chrono::seconds(3));
        c.ui.pump(100);
        QCOMPARE(c.ui.bare_lines(), Lines{"Ricerca server..."});  // no line of a failure either
    }
};

QTEST_GUILESS_MAIN(ConnectionTest)
#include "test_connection.moc"
