// The desk and the relay's key, against stand-in relays on loopback that
// speak TLS with a key of their own or only plain: the first key is trusted
// and shown, another key or a relay that falls back to plain gets no JOIN,
// a desk that trusts no key still joins a plain relay, and a trusted relay's
// address holds against beacons from elsewhere.

#include <QTemporaryDir>
#include <QTest>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <mutex>
#include <thread>

#include "desk/core/relay_trust.h"
#include "desk/core/session.h"
#include "fake_ui.h"
#include "identity/fingerprint.h"
#include "identity/key.h"
#include "session_peer.h"
#include "tls/stream.h"

using asio::ip::tcp;

namespace {

// A relay that speaks TLS with `key`, or only plain (it closes a connection
// that opens with a TLS handshake, as a relay of the plain protocol does).
// It records every connection and every byte it reads in clear.
class StandIn {
public:
    StandIn(unsigned short port, EVP_PKEY* key) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), port}) {
        if (key) ctx_ = tls::server_context(key);
        accept_next();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~StandIn() {
        io_.stop();
        thread_.join();
    }
    int connections() {
        std::lock_guard g(m_);
        return connections_;
    }
    std::string heard() {
        std::lock_guard g(m_);
        return heard_;
    }

private:
    struct Conn {
        explicit Conn(asio::io_context& io) : sock(io) {}
        tcp::socket sock;
        std::unique_ptr<tls::Stream<tcp::socket>> tls;
        std::array<char, 4096> buf{};
        bool first = true;
    };

    void accept_next() {
        auto c = std::make_shared<Conn>(io_);
        acceptor_.async_accept(c->sock, [this, c](std::error_code ec) {
            if (ec) return;
            {
                std::lock_guard g(m_);
                ++connections_;
            }
            if (ctx_) {
                c->tls = std::make_unique<tls::Stream<tcp::socket>>(c->sock, ctx_, tls::Role::server);
                c->tls->async_handshake([this, c](std::error_code e) {
                    if (!e) read(c);
                });
            } else {
                read(c);
            }
            accept_next();
        });
    }

    void read(std::shared_ptr<Conn> c) {
        auto got = [this, c](std::error_code ec, std::size_t n) {
            if (ec) return;
            if (!c->tls && c->first && c->buf[0] == '\x16') return c->sock.close();
            c->first = false;
            {
                std::lock_guard g(m_);
                heard_.append(c->buf.data(), n);
            }
            read(c);
        };
        if (c->tls) c->tls->async_read_some(asio::buffer(c->buf), got);
        else c->sock.async_read_some(asio::buffer(c->buf), got);
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    tls::Context ctx_;
    std::thread thread_;
    std::mutex m_;
    int connections_ = 0;
    std::string heard_;
};

struct Desk {
    explicit Desk(const desk::TrustSources& trust) : session(ui, trust) {}
    FakeUi ui;
    desk::Session session;
    desk::SessionPeer peer{session};
    // Presses "Connetti" with `typed` in the IP entry and waits for the attempt to end.
    void connect(const std::string& typed) {
        session.toggle(typed);
        ui.pump(900);  // the attempt comes due
        bool ended = QTest::qWaitFor([&] {
            ui.pump(20);
            auto l = session.link();
            return l != desk::Link::searching && l != desk::Link::connecting;
        }, 15000);
        QVERIFY2(ended, "the attempt never ended");
        ui.pump(200);
    }
    bool shows(const std::string& line) {
        auto lines = ui.bare_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

const std::string refused_prefix = "[SISTEMA] ATTENZIONE: impronta del server diversa da quella conosciuta (";

}  // namespace

class TrustedRelayTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    identity::Key real, rogue;
    std::string real_fp, rogue_fp;
    std::unique_ptr<QTemporaryDir> home;
    desk::TrustSources trust;

    void trust_real() { QVERIFY(desk::RelayTrust(trust).judge(real_fp) == desk::Verdict::new_key); }

private slots:
    void initTestCase() {
        if (!lan::inside()) qFatal("run this test through tests/tools/lan-run");
        real = identity::load_or_create_key((dir.path() + "/real.key").toStdString()).key;
        rogue = identity::load_or_create_key((dir.path() + "/rogue.key").toStdString()).key;
        real_fp = identity::fingerprint(real.get());
        rogue_fp = identity::fingerprint(rogue.get());
    }
    void init() {
        home = std::make_unique<QTemporaryDir>();
        trust = {(home->path() + "/relay.txt").toStdString(), (home->path() + "/server.txt").toStdString(),
                 home->path() + "/settings.ini"};
    }

    void the_first_relay_is_trusted_and_joined_encrypted() {
        StandIn relay(5701, real.get());
        Desk d(trust);
        d.connect("127.0.0.1:5701");
        QVERIFY(d.session.connected());
        QVERIFY(d.shows("[SISTEMA] Nuovo server: impronta " + real_fp));
        QVERIFY(!d.shows("[SISTEMA] Connessione non cifrata"));
        QTRY_VERIFY(relay.heard() == "JOIN|" + d.peer.username() + "\n");  // a line, over TLS
        QCOMPARE(d.session.trusted_fingerprint(), real_fp);
    }

    void a_relay_that_is_not_the_trusted_one_gets_no_join_data() {
        QTest::addColumn<bool>("speaks_tls");
        QTest::newRow("another key") << true;
        QTest::newRow("an answer in plain") << false;
    }
    void a_relay_that_is_not_the_trusted_one_gets_no_join() {
        QFETCH(bool, speaks_tls);
        trust_real();
        StandIn relay(5702, speaks_tls ? rogue.get() : nullptr);
        Desk d(trust);
        d.connect("127.0.0.1:5702");
        QVERIFY(!d.session.connected());
        QVERIFY(d.shows(refused_prefix + (speaks_tls ? rogue_fp : "nessuna") + "): connessione rifiutata"));
        QVERIFY(!d.ui.notes.empty());  // the tray warns
        QTest::qWait(300);
        QCOMPARE(relay.heard(), std::string());
        QCOMPARE(relay.connections(), 1);  // no second try in plain
        QCOMPARE(d.session.trusted_fingerprint(), real_fp);  // still the real one
    }

    void a_desk_that_trusts_no_key_joins_a_plain_relay() {
        StandIn relay(5703, nullptr);
        Desk d(trust);
        d.connect("127.0.0.1:5703");
        QVERIFY(d.session.connected());
        QVERIFY(d.shows("[SISTEMA] Connessione non cifrata"));
        QTRY_COMPARE(relay.heard(), "JOIN|" + d.peer.username());  // plain: as a plain relay expects it
        QCOMPARE(relay.connections(), 2);                           // the handshake, then plain
        QCOMPARE(d.session.trusted_fingerprint(), std::string());
    }

    // Where the trusted key answered holds against a beacon from elsewhere;
    // once nothing answers there, the announced address gets its chance.
    void the_trusted_relays_address_holds_against_beacons() {
        {
            StandIn relay(5704, real.get());
            Desk d(trust);
            d.connect("127.0.0.1:5704");
            QVERIFY(d.session.connected());
        }
        StandIn rogue_relay(5705, rogue.get());
        {
            StandIn real_again(5704, real.get());
            Desk d(trust);
            d.peer.set_address({"127.0.0.1", 5705});  // as a beacon from the rogue would
            d.connect("auto");
            QVERIFY(d.session.connected());
            QCOMPARE(rogue_relay.connections(), 0);
        }
        Desk d(trust);  // the real relay is gone from there
        d.peer.set_address({"127.0.0.1", 5705});
        d.connect("auto");
        QVERIFY(!d.session.connected());
        QCOMPARE(rogue_relay.connections(), 0);  // the kept address was tried first, and failed
        d.peer.set_address({"127.0.0.1", 5705});  // the rogue's beacons go on
        d.connect("auto");
        QCOMPARE(rogue_relay.connections(), 1);
        QCOMPARE(rogue_relay.heard(), std::string());  // refused for its key all the same
    }

    void forgetting_the_relay_trusts_the_next_one() {
        trust_real();
        Desk d(trust);
        QCOMPARE(d.session.trusted_fingerprint(), real_fp);
        QVERIFY(d.session.forget_relay());
        QCOMPARE(d.session.trusted_fingerprint(), std::string());
        StandIn relay(5706, rogue.get());
        d.connect("127.0.0.1:5706");
        QVERIFY(d.session.connected());
        QVERIFY(d.shows("[SISTEMA] Nuovo server: impronta " + rogue_fp));
    }

    void a_text_past_the_bound_is_not_sent_over_tls() {
        StandIn relay(5707, real.get());
        Desk d(trust);
        d.connect("127.0.0.1:5707");
        QVERIFY(d.session.connected());
        d.peer.set_identity({std::string("Anna"), std::string("127.0.0.1")});
        QCOMPARE(d.session.send(std::string(proto::max_client_line, 'x'), {}), desk::SendResult::refused);
        QVERIFY(d.ui.wait_line("[SISTEMA] Messaggio troppo lungo: non inviato (al massimo 64 KiB)"));
        QCOMPARE(d.session.send("ciao\nriga", {}), desk::SendResult::sent);
        QTRY_VERIFY(relay.heard().ends_with("MSG|Anna|ciao riga\n"));  // one line, whatever the text held
    }
};

QTEST_GUILESS_MAIN(TrustedRelayTest)
#include "test_trusted_relay.moc"
