// One port for plain and TLS clients: the first byte decides, a plain
// client's first message is read whole after the peek, and the connections
// the relay must not serve are refused.

#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <functional>
#include <optional>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "hub/core/client_stream.h"
#include "identity/fingerprint.h"
#include "identity/key.h"

using asio::ip::tcp;

namespace {

// Drives both ends of a loopback connection on one io_context and one thread, and checks how the
// relay's stream classifies, reads and refuses clients. A test connects a socket pair, begins the
// asynchronous start on the relay's side and then pumps the context until the handlers have stored
// their results in optionals. Nothing progresses between pumps, so operations that depend on each
// other must be started before the wait. The acceptor, keys and context are set up once and shared
// by the tests.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) {
        // run_for leaves the context stopped once it runs out of work, and a stopped context
        // returns at once, so each round needs a restart first.
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
    }
    // Asked again because the last slice may have finished the work just as the deadline passed.
    return done();
}

}  // namespace

class TestClientStream : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    identity::Key relay_key, desk_key;
    tls::Context relay_ctx;
    asio::io_context io;
    std::optional<tcp::acceptor> acceptor;

    // A client socket and the relay's stream of the same connection.
    std::pair<std::unique_ptr<tcp::socket>, std::unique_ptr<hub::ClientStream<tcp::socket>>> connect() {
        auto client = std::make_unique<tcp::socket>(io);
        // The blocking connect can return before accept is called, because the system completes
        // the connection in the listening socket's backlog. One thread can therefore do both.
        client->connect(acceptor->local_endpoint());
        tcp::socket accepted(io);
        acceptor->accept(accepted);
        return {std::move(client), std::make_unique<hub::ClientStream<tcp::socket>>(std::move(accepted))};
    }

    std::error_code start(hub::ClientStream<tcp::socket>& s, const tls::Context& ctx, bool plain_allowed) {
        std::optional<std::error_code> result;
        s.async_start(ctx, plain_allowed, [&](std::error_code ec) { result = ec; });
        run_until(io, [&] { return result.has_value(); });
        // timed_out stands for a handler that never ran within the ten seconds, which lets callers
        // tell a hang from a real refusal.
        return result.value_or(asio::error::timed_out);
    }

private slots:
    void initTestCase() {
        relay_key = identity::load_or_create_key((dir.path() + "/relay.key").toStdString()).key;
        desk_key = identity::load_or_create_key((dir.path() + "/desk.key").toStdString()).key;
        relay_ctx = tls::server_context(relay_key.get(), true);
        QVERIFY(relay_ctx);
        // Port 0 lets the system pick a free port; connect() reads the actual one back from the
        // acceptor.
        acceptor.emplace(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    }

    void a_plain_clients_first_message_is_read_whole() {
        auto [client, stream] = connect();
        // Sent before the stream starts, and without a line end, so the deciding byte belongs to
        // the message itself.
        asio::write(*client, asio::buffer(std::string("JOIN|Marta")));
        QCOMPARE(start(*stream, relay_ctx, true), std::error_code());
        QVERIFY(stream->kind() == hub::StreamKind::plain);
        QVERIFY(!stream->encrypted());
        char buf[64];
        std::optional<std::size_t> got;
        stream->async_read_some(asio::buffer(buf), [&](std::error_code, std::size_t n) { got = n; });
        QVERIFY(run_until(io, [&] { return got.has_value(); }));
        // If the first byte were consumed when the kind is decided, this would read "OIN|Marta".
        QCOMPARE(std::string(buf, *got), std::string("JOIN|Marta"));
    }

    void a_tls_client_is_served_encrypted() {
        auto [client, stream] = connect();
        tls::Stream<tcp::socket> desk(*client, tls::client_context(desk_key.get()), tls::Role::client);
        std::optional<std::error_code> desk_done, relay_done;
        desk.async_handshake([&](std::error_code ec) { desk_done = ec; });
        // Both handshakes must be pending before the context runs, since each side waits for the
        // other's messages.
        stream->async_start(relay_ctx, true, [&](std::error_code ec) { relay_done = ec; });
        QVERIFY(run_until(io, [&] { return desk_done && relay_done; }));
        QCOMPARE(*relay_done, std::error_code());
        QCOMPARE(*desk_done, std::error_code());
        QVERIFY(stream->encrypted());
        // Identity is checked in both directions: each side must see the fingerprint of the
        // other's key.
        QCOMPARE(stream->peer_fingerprint(), identity::fingerprint(desk_key.get()));
        QCOMPARE(desk.peer_fingerprint(), identity::fingerprint(relay_key.get()));

        std::string line = "JOIN|Marta\n";
        std::optional<std::error_code> wrote;
        asio::async_write(desk, asio::buffer(line), [&](std::error_code ec, std::size_t) { wrote = ec; });
        char buf[64];
        std::optional<std::size_t> got;
        stream->async_read_some(asio::buffer(buf), [&](std::error_code, std::size_t n) { got = n; });
        QVERIFY(run_until(io, [&] { return wrote && got; }));
        QCOMPARE(std::string(buf, *got), line);

        std::error_code ec;
        std::string answer = "YOU|Marta|127.0.0.1\n";
        // This write is synchronous and needs no pump; the 20 bytes must be taken in one call,
        // with the error code left clear.
        QCOMPARE(stream->write_some(asio::buffer(answer), ec), answer.size());
        QVERIFY(!ec);
    }

    void connections_that_are_refused_data() {
        QTest::addColumn<QByteArray>("first");     // "" closes without a byte
        QTest::addColumn<bool>("with_key");        // the relay has a usable key
        QTest::addColumn<bool>("plain_allowed");
        QTest::newRow("closed before a byte") << QByteArray() << true << true;
        QTest::newRow("plain when plain is refused") << QByteArray("JOIN|Marta") << true << false;
        // The length is given explicitly because the data holds a zero byte, at which a C string
        // would end after three bytes.
        QTest::newRow("TLS with no usable key") << QByteArray("\x16\x03\x01\x00\x05hello", 10) << false << true;
    }
    void connections_that_are_refused() {
        QFETCH(QByteArray, first);
        QFETCH(bool, with_key);
        QFETCH(bool, plain_allowed);
        auto [client, stream] = connect();
        if (first.isEmpty()) client->close();
        else asio::write(*client, asio::buffer(first.constData(), static_cast<std::size_t>(first.size())));
        // A null context is how the caller says that the relay has no usable key.
        std::error_code ec = start(*stream, with_key ? relay_ctx : nullptr, plain_allowed);
        QVERIFY(ec);
        // The refusal must be an answer from the stream, not the helper's own timeout.
        QVERIFY(ec != asio::error::timed_out);
        QVERIFY(!stream->encrypted());
    }

    // A silent connection waits for its first byte until the caller's timer
    // closes it; nothing is read or decided meanwhile.
    void a_silent_connection_waits_for_the_callers_timer() {
        auto [client, stream] = connect();
        std::optional<std::error_code> result;
        stream->async_start(relay_ctx, true, [&](std::error_code ec) { result = ec; });
        // 200 ms is far below the ten seconds of run_until, so the timer decides the outcome and
        // not the test's deadline.
        asio::steady_timer timer(io, std::chrono::milliseconds(200));
        auto* silent = stream.get();
        timer.async_wait([silent](std::error_code) { silent->close(); });
        QVERIFY(run_until(io, [&] { return result.has_value(); }));
        // Closing a socket completes its pending operations with operation_aborted, and the stream
        // passes that code on to its start handler.
        QCOMPARE(*result, std::error_code(asio::error::operation_aborted));
        QVERIFY(stream->kind() == hub::StreamKind::unknown);
    }
};

QTEST_GUILESS_MAIN(TestClientStream)
#include "test_client_stream.moc"
