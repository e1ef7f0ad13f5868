/*
 * Offers tests TCP and UDP calls with a time limit, built on asio's asynchronous operations. Wire,
 * Listener and Datagrams each own an io_context and a socket on it. A timed call starts one
 * operation, lets run_within() drive it and then reads the result that the handler left in local
 * variables. An operation cut off by the limit ends with operation_aborted, which is how the
 * callers recognise a time-out.
 */
#include "wire.h"

#include <asio/write.hpp>

#include <chrono>

namespace testing_support {

namespace {
using asio::ip::tcp;
using asio::ip::udp;

std::chrono::milliseconds ms(int n) { return std::chrono::milliseconds(n); }

// Runs io until `done` or the time is up (a last look at what is ready
// even when no time is left); then cancels what is left on sock and runs on
// until its handlers have ended (they hold the caller's locals).
template <class Socket>
void run_within(asio::io_context& io, Socket& sock, const bool& done, int timeout_ms) {
    // A context that ran out of work stays stopped, and a later run would return at once without
    // this. run_for also returns early when the only operation ends, so timeout_ms is an upper
    // bound.
    io.restart();
    io.run_for(ms(timeout_ms));
    if (done) return;
    io.restart();
    io.poll();
    if (done) return;
    std::error_code ignored;
    sock.cancel(ignored);
    io.restart();
    io.run();
}
}  // namespace

// The context and the socket live on the heap so that a Wire can be moved: the socket keeps
// referring to its context, whose address must not change.
Wire::Wire() : io_(std::make_unique<asio::io_context>(1)), sock_(std::make_unique<tcp::socket>(*io_)) {}

Wire Wire::connect(const std::string& host, int port, const std::string& local_ip, int timeout_ms) {
    Wire w;
    std::error_code ec;
    // Limited to IPv4. This lookup blocks and is not covered by timeout_ms.
    auto found = tcp::resolver(*w.io_).resolve(tcp::v4(), host, std::to_string(port), ec);
    if (!ec) w.sock_->open(tcp::v4(), ec);
    if (!ec && !local_ip.empty()) {
        auto from = asio::ip::make_address_v4(local_ip, ec);
        if (!ec) w.sock_->bind({from, 0}, ec);
    }
    if (ec) {
        w.error_ = ec.message();
        w.close();
        return w;
    }
    bool done = false;
    // Only the first address found is tried.
    w.sock_->async_connect(*found.begin(), [&](const std::error_code& e) {
        done = true;
        ec = e;
    });
    run_within(*w.io_, *w.sock_, done, timeout_ms);
    if (ec == asio::error::operation_aborted) w.error_ = "no answer within " + std::to_string(timeout_ms) + " ms";
    else if (ec) w.error_ = ec.message();
    if (!w.error_.empty()) {
        w.close();
        return w;
    }
    // Every write is a whole message: none waits to be merged with the next.
    w.sock_->set_option(tcp::no_delay(true), ec);
    return w;
}

bool Wire::send(std::string_view bytes, int timeout_ms) {
    if (!connected()) return false;
    bool done = false;
    std::error_code ec;
    // async_write goes on until all bytes are written or an error comes. After a time-out the
    // result is false, though part of the bytes may have gone out.
    asio::async_write(*sock_, asio::buffer(bytes), [&](const std::error_code& e, std::size_t) {
        done = true;
        ec = e;
    });
    run_within(*io_, *sock_, done, timeout_ms);
    return !ec;
}

Read Wire::read(std::string& into, int timeout_ms) {
    if (!connected()) return Read::ended;
    // A local buffer is enough because run_within() does not return while the read is pending.
    char buf[65536];
    bool done = false;
    std::error_code ec;
    std::size_t n = 0;
    sock_->async_read_some(asio::buffer(buf), [&](const std::error_code& e, std::size_t got) {
        done = true;
        ec = e;
        n = got;
    });
    run_within(*io_, *sock_, done, timeout_ms);
    // Nothing is appended on a time-out. Any other error counts as the end, including asio's eof
    // when the peer closes in the normal way.
    if (ec == asio::error::operation_aborted) return Read::quiet;
    if (ec) return Read::ended;
    into.append(buf, n);
    return Read::data;
}

void Wire::close() {
    std::error_code ignored;
    sock_->close(ignored);
}

Listener::Listener() : io_(std::make_unique<asio::io_context>(1)), acceptor_(std::make_unique<tcp::acceptor>(*io_)) {}

std::optional<Listener> Listener::on(const std::string& host, int port) {
    Listener l;
    std::error_code ec;
    // host must be a numeric IPv4 address. A bad one sets ec, and every later step is skipped once
    // ec is set, so the first failure leads to nullopt.
    tcp::endpoint at(asio::ip::make_address_v4(host, ec), static_cast<std::uint16_t>(port));
    if (!ec) l.acceptor_->open(tcp::v4(), ec);
    // On Linux this only lets a listener bind over connections of an earlier
    // one still in TIME_WAIT; a second listener on the port is refused.
    if (!ec) l.acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) l.acceptor_->bind(at, ec);
    if (!ec) l.acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::nullopt;
    return l;
}

// Failure comes back as a Wire with error_ set. The accept itself runs on the listener's context,
// but the new socket belongs to the Wire's, so the Wire can be used without the listener.
Wire Listener::accept(int timeout_ms) {
    Wire w;
    bool done = false;
    std::error_code ec;
    // Accepted onto the wire's own context.
    acceptor_->async_accept(*w.sock_, [&](const std::error_code& e) {
        done = true;
        ec = e;
    });
    run_within(*io_, *acceptor_, done, timeout_ms);
    if (ec) {
        w.error_ = ec == asio::error::operation_aborted ? "nobody came" : ec.message();
        return w;
    }
    w.sock_->set_option(tcp::no_delay(true), ec);
    return w;
}

// A connection whose first byte is 0x16 is closed and the next one is returned unexamined. Both
// accepts and the read get the full time each: with 100 ms the call can take about 300 ms.
Wire Listener::accept_plain(int timeout_ms) {
    Wire first = accept(timeout_ms);
    std::string hello;
    if (!first.connected() || first.read(hello, timeout_ms) != Read::data || hello.empty() || hello[0] != '\x16')
        return first;
    first.close();
    return accept(timeout_ms);
}

Datagrams::Datagrams() : io_(std::make_unique<asio::io_context>(1)), sock_(std::make_unique<udp::socket>(*io_)) {}

std::optional<Datagrams> Datagrams::on(int port) {
    Datagrams d;
    std::error_code ec;
    d.sock_->open(udp::v4(), ec);
    // Must be set before bind; on Linux it lets several UDP sockets share the port when all of
    // them set it.
    if (!ec) d.sock_->set_option(udp::socket::reuse_address(true), ec);
    // Without this option the system refuses to send to a broadcast address.
    if (!ec) d.sock_->set_option(udp::socket::broadcast(true), ec);
    if (!ec) d.sock_->bind({asio::ip::address_v4::any(), static_cast<std::uint16_t>(port)}, ec);
    if (ec) return std::nullopt;
    return d;
}

std::optional<std::string> Datagrams::receive(int timeout_ms, std::size_t max) {
    std::string bytes(max, '\0');
    bool done = false;
    std::error_code ec;
    std::size_t n = 0;
    sock_->async_receive(asio::buffer(bytes), [&](const std::error_code& e, std::size_t got) {
        done = true;
        ec = e;
        n = got;
    });
    run_within(*io_, *sock_, done, timeout_ms);
    // A datagram longer than max still counts as received: with max 4, one of 10 bytes gives 4
    // bytes. An empty datagram gives an empty string, which differs from nullopt.
    if (ec && ec != asio::error::message_size) return std::nullopt;
    bytes.resize(n);
    return bytes;
}

// ip must be a numeric IPv4 address. True means that the system took the datagram, not that it
// arrived.
bool Datagrams::send_to(const std::string& ip, int port, std::string_view bytes) {
    std::error_code ec;
    udp::endpoint to(asio::ip::make_address_v4(ip, ec), static_cast<std::uint16_t>(port));
    if (!ec) sock_->send_to(asio::buffer(bytes), to, 0, ec);
    return !ec;
}

}  // namespace testing_support
