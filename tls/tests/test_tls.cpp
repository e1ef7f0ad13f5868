// Encrypted streams over real sockets on loopback: the handshake and the keys
// each side sees, lines both ways, a writer held back by a slow reader, and
// the peers that must be refused rather than served in the clear.

#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "identity/fingerprint.h"
#include "identity/key.h"
#include "tls/context.h"
#include "tls/stream.h"

using asio::ip::tcp;
using TlsStream = tls::Stream<tcp::socket>;

namespace {

// Runs the loop until `done` holds or ten seconds pass.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    io.restart();
    while (!done() && std::chrono::steady_clock::now() < until) {
        // While work is pending run_for() uses its whole slice, so done() is looked at about every
        // 20 ms. When the work runs out the context stops, and without the restart() below later
        // slices would run nothing.
        io.run_for(std::chrono::milliseconds(20));
        io.restart();
    }
    return done();
}

// A connected pair of sockets on loopback.
struct Pair {
    // Must stay ahead of the sockets: members are initialised in declaration order and both are
    // built from it.
    asio::io_context& io;
    tcp::socket client{io}, server{io};
    explicit Pair(asio::io_context& io) : io(io) {
        // Port 0 lets the system pick a free port, read back through local_endpoint(). The
        // blocking connect() returns before accept() is called because the kernel completes it in
        // the listen queue, so one thread can do both ends.
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
};

// An empty optional means the handler has not run yet. A success is an optional holding a zero
// code, so done() turns true on failures too and the tests look at the codes themselves.
struct Handshakes {
    std::optional<std::error_code> client, server;
    bool done() const { return client && server; }
};

}  // namespace

class TestTls : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    identity::Key relay_key, desk_key;
    asio::io_context io;

    // Both handshakes are started before the loop runs, since each side waits for the other's
    // messages: finishing one first would stall until the ten seconds are up.
    void handshake(TlsStream& c, TlsStream& s, Handshakes& h) {
        c.async_handshake([&](std::error_code ec) { h.client = ec; });
        s.async_handshake([&](std::error_code ec) { h.server = ec; });
        QVERIFY(run_until(io, [&] { return h.done(); }));
    }

private slots:
    void initTestCase() {
        relay_key = identity::load_or_create_key((dir.path() + "/relay.key").toStdString()).key;
        desk_key = identity::load_or_create_key((dir.path() + "/desk.key").toStdString()).key;
        QVERIFY(relay_key && desk_key);
    }

    void each_side_sees_the_others_key() {
        // Declared before the streams, here and in the other tests, so that it is destroyed after
        // them: a stream keeps a reference to its socket.
        Pair p(io);
        TlsStream c(p.client, tls::client_context(desk_key.get()), tls::Role::client);
        TlsStream s(p.server, tls::server_context(relay_key.get(), true), tls::Role::server);
        Handshakes h;
        handshake(c, s, h);
        QCOMPARE(h.client->message(), std::error_code().message());
        QCOMPARE(h.server->message(), std::error_code().message());
        QCOMPARE(c.peer_fingerprint(), identity::fingerprint(relay_key.get()));
        // In TLS 1.3 the client finishes before the server has read its certificate, so this holds
        // only because handshake() waits for both results.
        QCOMPARE(s.peer_fingerprint(), identity::fingerprint(desk_key.get()));
        QCOMPARE(std::string(SSL_get_version(c.native_handle())), std::string("TLSv1.3"));
    }

    void a_client_without_a_key_is_still_served() {
        Pair p(io);
        TlsStream c(p.client, tls::client_context(), tls::Role::client);
        TlsStream s(p.server, tls::server_context(relay_key.get(), true), tls::Role::server);
        Handshakes h;
        handshake(c, s, h);
        QVERIFY(!*h.client && !*h.server);
        QCOMPARE(s.peer_fingerprint(), std::string());
    }

    void lines_cross_both_ways_whole() {
        Pair p(io);
        TlsStream c(p.client, tls::client_context(), tls::Role::client);
        TlsStream s(p.server, tls::server_context(relay_key.get()), tls::Role::server);
        Handshakes h;
        handshake(c, s, h);
        // 17 + 4 + 40000 + 1 = 40022 bytes, more than two full records of 16384. async_write()
        // therefore has to call async_write_some() at least three times, the last with 7254 bytes
        // or fewer.
        std::string up = "MSG|ciao a tutti\nMSG|" + std::string(40000, 'x') + "\n";
        std::optional<std::error_code> wrote;
        asio::async_write(c, asio::buffer(up), [&](std::error_code ec, std::size_t) { wrote = ec; });
        std::string got(up.size(), '\0');
        std::optional<std::error_code> read;
        asio::async_read(s, asio::buffer(got), [&](std::error_code ec, std::size_t) { read = ec; });
        QVERIFY(run_until(io, [&] { return wrote && read; }));
        QVERIFY(!*wrote && !*read);
        QCOMPARE(got, up);

        // The relay's way: gathered, non-blocking.
        std::string a = "[SISTEMA] Marta è entrato\n", b = "[Marta] buongiorno\n";
        std::array<asio::const_buffer, 2> parts{asio::buffer(a), asio::buffer(b)};
        std::error_code ec;
        std::size_t put = s.write_some(parts, ec);
        QVERIFY(!ec);
        // With è as two bytes in UTF-8 this is 27 + 19 = 46: both parts are gathered into one
        // record, so a single call takes them whole.
        QCOMPARE(put, a.size() + b.size());
        std::string down(put, '\0');
        // It still holds the first read's result; left set, run_until() would return at once and
        // `down` would be compared before it is filled.
        read.reset();
        asio::async_read(c, asio::buffer(down), [&](std::error_code e, std::size_t) { read = e; });
        QVERIFY(run_until(io, [&] { return read.has_value(); }));
        QCOMPARE(down, a + b);
        char more[16];
        // Everything sent has been read, so an open but silent connection must give would_block,
        // not eof.
        c.read_some(asio::buffer(more), ec);
        QCOMPARE(ec, std::error_code(asio::error::would_block));
    }

    // A reader that does not read fills the socket: the writer is told to
    // wait, then goes on where it stopped, and every byte arrives in order.
    void a_held_back_writer_resumes_where_it_stopped() {
        Pair p(io);
        TlsStream c(p.client, tls::client_context(), tls::Role::client);
        TlsStream s(p.server, tls::server_context(relay_key.get()), tls::Role::server);
        Handshakes h;
        handshake(c, s, h);
        std::string data(4 << 20, '\0');
        // The letters step by 7 and shift by one more every 4096 bytes, so a lost or repeated
        // block shows up. At i = 4096 the sum is 28672 + 1, which is 21 modulo 26, giving 'v';
        // without the shift it would be 'u'.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
        std::size_t sent = 0;
        int waits = 0;
        // Calls itself again from the wait handler, by reference, so it and its counters must live
        // until the loop has finished.
        std::function<void()> write_more = [&] {
            while (sent < data.size()) {
                std::error_code ec;
                std::size_t n = s.write_some(asio::buffer(data.data() + sent, data.size() - sent), ec);
                if (ec == asio::error::would_block) {
                    ++waits;
                    // `sent` has not moved, so the next call offers the same bytes at the front,
                    // as OpenSSL requires while it still owes a record made from them.
                    p.server.async_wait(tcp::socket::wait_write, [&](std::error_code e) {
                        if (!e) write_more();
                    });
                    return;
                }
                QVERIFY2(!ec, ec.message().c_str());
                sent += n;
            }
        };
        // Runs outside the loop with no read started, so it returns only once the socket's buffers
        // are full and a wait is pending. The loop below then alternates between reader and
        // writer.
        write_more();
        QVERIFY(waits > 0);  // the socket was full before anyone read
        std::string got(data.size(), '\0');
        std::optional<std::error_code> read;
        asio::async_read(c, asio::buffer(got), [&](std::error_code ec, std::size_t) { read = ec; });
        QVERIFY(run_until(io, [&] { return read.has_value(); }));
        QVERIFY(!*read);
        QCOMPARE(sent, data.size());
        QVERIFY(got == data);
    }

    void the_other_side_closing_is_an_end_of_stream() {
        Pair p(io);
        TlsStream c(p.client, tls::client_context(), tls::Role::client);
        TlsStream s(p.server, tls::server_context(relay_key.get()), tls::Role::server);
        Handshakes h;
        handshake(c, s, h);
        // The close alert has to leave before the socket closes: the server's read gets
        // SSL_ERROR_ZERO_RETURN from it, which Stream turns into eof.
        c.shutdown();
        p.client.close();
        char buf[64];
        std::optional<std::error_code> read;
        s.async_read_some(asio::buffer(buf), [&](std::error_code ec, std::size_t) { read = ec; });
        QVERIFY(run_until(io, [&] { return read.has_value(); }));
        QCOMPARE(*read, std::error_code(asio::error::eof));
    }

    // Peers that must fail the handshake, never hang or carry on in clear.
    void peers_that_are_not_tls_1_3_are_refused_data() {
        QTest::addColumn<int>("kind");
        QTest::newRow("a plain client's first line") << 0;
        QTest::newRow("a server answering in plain") << 1;
        QTest::newRow("a client limited to TLS 1.2") << 2;
        QTest::newRow("a server closing at once") << 3;
    }
    void peers_that_are_not_tls_1_3_are_refused() {
        QFETCH(int, kind);
        Pair p(io);
        // Holds the outcome of the side under test: the server for kinds 0 and 2, the client for 1
        // and 3.
        std::optional<std::error_code> result;
        if (kind == 0) {
            TlsStream s(p.server, tls::server_context(relay_key.get()), tls::Role::server);
            asio::write(p.client, asio::buffer(std::string("JOIN|Marta\n")));
            // Ends the client's sending, so a server that wants more bytes meets the end of the
            // stream instead of waiting for them.
            p.client.shutdown(tcp::socket::shutdown_send);
            s.async_handshake([&](std::error_code ec) { result = ec; });
            QVERIFY(run_until(io, [&] { return result.has_value(); }));
        } else if (kind == 1 || kind == 3) {
            TlsStream c(p.client, tls::client_context(), tls::Role::client);
            if (kind == 1) asio::write(p.server, asio::buffer(std::string("[SISTEMA] Benvenuto\n")));
            // In kind 1 the plain line is sent before the close; in kind 3 the client finds only
            // the close. Which error results can depend on whether its write or its read meets the
            // close first, so the test asks only that there is one.
            p.server.close();
            c.async_handshake([&](std::error_code ec) { result = ec; });
            QVERIFY(run_until(io, [&] { return result.has_value(); }));
        } else {
            // Each call makes a new context, so narrowing this one to TLS 1.2 does not touch the
            // other tests. The server offers 1.3 alone, which leaves no version in common.
            tls::Context old = tls::client_context();
            SSL_CTX_set_min_proto_version(old.get(), TLS1_2_VERSION);
            SSL_CTX_set_max_proto_version(old.get(), TLS1_2_VERSION);
            TlsStream c(p.client, old, tls::Role::client);
            TlsStream s(p.server, tls::server_context(relay_key.get()), tls::Role::server);
            std::optional<std::error_code> client;
            c.async_handshake([&](std::error_code ec) { client = ec; });
            s.async_handshake([&](std::error_code ec) { result = ec; });
            // Waits for the client as well, since its handler writes to a local of this block and
            // must run before the block ends.
            QVERIFY(run_until(io, [&] { return result && client; }));
            QVERIFY(*client);
        }
        QVERIFY(*result);
    }

    void an_unusable_key_gives_no_context() {
        QVERIFY(!tls::server_context(nullptr));
        Pair p(io);
        // A null context leaves the stream without an SSL object. The handshake still calls its
        // handler, posted through the loop with handshake_failed, so callers need no separate
        // path.
        TlsStream s(p.server, nullptr, tls::Role::server);
        QVERIFY(!s.ready());
        std::optional<std::error_code> result;
        s.async_handshake([&](std::error_code ec) { result = ec; });
        QVERIFY(run_until(io, [&] { return result.has_value(); }));
        QVERIFY(*result);
    }
};

// Starts a QCoreApplication without a GUI, so the tests need no display.
QTEST_GUILESS_MAIN(TestTls)
#include "test_tls.moc"
