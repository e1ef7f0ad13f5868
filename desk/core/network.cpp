/*
 * Runs the client's socket work on one thread and carries a connection through connect, TLS
 * handshake, queued writes and close. The order is dial, then optionally handshake, then
 * queue_write; when a handshake fails, use_spare readies a second socket for another dial. The
 * steps share the flags in Connection, which need no lock because they are touched on the network
 * thread alone. Handlers hold a shared_ptr to the connection, so it outlives whatever is still
 * pending.
 */
#include "desk/core/network.h"

#include <algorithm>
#include <optional>

namespace desk {

// The work guard keeps run() from returning while nothing is queued, which would end the thread at
// once.
Network::Network() : keep_running_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

Network::~Network() { finish(); }

void Network::post(std::function<void()> work) {
    if (!finished_) asio::post(io_, std::move(work));
}

void Network::finish() {
    // The exchange lets one caller through. That caller must not be the network thread, since join
    // would wait for itself.
    if (finished_.exchange(true)) return;
    keep_running_.reset();
    if (thread_.joinable()) thread_.join();
}

ConnectError kind_of(const std::error_code& ec) {
    if (ec == asio::error::connection_refused) return ConnectError::refused;
    if (ec == asio::error::timed_out) return ConnectError::timed_out;
    if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable) return ConnectError::unreachable;
    return ConnectError::other;
}

namespace {

// The IPv4 address to connect to; on failure r says why.
std::optional<asio::ip::tcp::endpoint> endpoint_of(const asio::any_io_executor& ex, const std::string& host,
                                                   long port, Dialled& r) {
    // Port 0 passes the range check, as does 65535; 65536 and -1 are turned down before any
    // lookup.
    if (host.empty()) {
        r.text = "empty host";
        return std::nullopt;
    }
    if (port < 0 || port > 65535) {
        r.text = "port out of range: " + std::to_string(port);
        return std::nullopt;
    }
    asio::ip::tcp::resolver resolver(ex);
    asio::error_code ec;
    auto found = resolver.resolve(asio::ip::tcp::v4(), host, std::to_string(port),
                                  asio::ip::resolver_base::numeric_service, ec);
    if (ec || found.empty()) {
        r.text = "cannot resolve " + host + ": " + ec.message();
        return std::nullopt;
    }
    return found.begin()->endpoint();
}

void write_front(std::shared_ptr<Connection> c) {
    auto written = [c](const asio::error_code& ec, std::size_t) {
        if (ec) {
            c->out.clear();
            return;
        }
        // The front string is the buffer being written, so it is popped only after the write ends.
        // Messages pushed behind it do not move it.
        c->out.pop_front();
        if (!c->out.empty()) write_front(c);
    };
    if (c->tls) asio::async_write(*c->tls, asio::buffer(c->out.front()), std::move(written));
    else asio::async_write(c->sock, asio::buffer(c->out.front()), std::move(written));
}

}  // namespace

void dial(std::shared_ptr<Connection> c, const std::string& host, long port, std::chrono::milliseconds timeout,
          std::function<void(Dialled)> done) {
    Dialled r;
    auto to = endpoint_of(c->sock.get_executor(), host, port, r);
    if (c->closed_by_us) r.kind = ConnectError::cancelled;  // a connect would open the socket afresh
    // Here done runs before dial returns, with no timer started.
    if (!to || c->closed_by_us) {
        done(r);
        return;
    }
    c->deadline.expires_after(timeout);
    c->deadline.async_wait([c](const asio::error_code& ec) {
        // Cancelling cannot recall a timer handler that is already queued; the settled check stops
        // such a handler from closing a socket that has just connected.
        if (ec || c->settled) return;
        c->timed_out = true;
        asio::error_code ignored;
        c->sock.close(ignored);  // the connect ends at once
    });
    c->sock.async_connect(*to, [c, timeout, done = std::move(done)](const asio::error_code& ec) {
        c->settled = true;
        c->deadline.cancel();
        Dialled r;
        // Our close and the deadline's close both reach this handler as an aborted connect, so the
        // flags are asked before ec.
        if (c->closed_by_us) {
            r.kind = ConnectError::cancelled;
        } else if (c->timed_out) {
            r.kind = ConnectError::timed_out;
            r.text = "no answer within " + std::to_string(timeout.count()) + " ms";
        } else if (ec) {
            r.kind = kind_of(ec);
            r.text = ec.message();
        } else {
            r.kind = ConnectError::none;
        }
        done(r);
    });
}

void handshake(std::shared_ptr<Connection> c, const tls::Context& ctx, std::chrono::milliseconds timeout,
               std::function<void(std::error_code)> done) {
    c->tls = std::make_unique<TlsStream>(c->sock, ctx, tls::Role::client);
    // A finished dial left this true; unless reset, the deadline handler would return early and
    // the handshake would have no time limit.
    c->settled = false;
    c->deadline.expires_after(timeout);
    c->deadline.async_wait([c](const asio::error_code& ec) {
        if (ec || c->settled) return;
        c->timed_out = true;
        asio::error_code ignored;
        c->sock.close(ignored);  // the handshake ends at once
    });
    c->tls->async_handshake([c, done = std::move(done)](std::error_code ec) {
        c->settled = true;
        c->deadline.cancel();
        c->encrypted = !ec;
        done(ec);
    });
}

void use_spare(Connection& c) {
    asio::error_code ignored;
    // The TLS stream runs over sock, so it goes before sock is replaced. With it gone, framed and
    // write_front treat the connection as plain.
    c.tls.reset();
    c.sock.close(ignored);
    c.sock = std::move(c.spare);
    c.settled = false;
    // Left true, this would make dial report a successful second connect as timed out.
    // closed_by_us is kept, so a cancelled attempt stays cancelled.
    c.timed_out = false;
    c.encrypted = false;
}

std::string framed(const Connection& c, std::string message) {
    if (!c.tls) return message;
    // With TLS, "a\r\nb" goes out as "a", two blanks, "b" and one line feed.
    std::replace(message.begin(), message.end(), '\n', ' ');
    std::replace(message.begin(), message.end(), '\r', ' ');
    return message + "\n";
}

void close_connection(Connection& c) {
    // Set before the closes, so that handlers they wake see the end as ours.
    c.closed_by_us = true;
    c.deadline.cancel();
    asio::error_code ignored;
    c.sock.shutdown(asio::socket_base::shutdown_both, ignored);
    c.sock.close(ignored);
    c.spare.close(ignored);
}

void queue_write(std::shared_ptr<Connection> c, std::string msg) {
    if (!c->sock.is_open()) return;
    c->out.push_back(framed(*c, std::move(msg)));
    // A size of 1 means no write was under way. With 2 or more, the running write's handler goes
    // on to this message, which keeps two writes from overlapping.
    if (c->out.size() == 1) write_front(std::move(c));
}

}  // namespace desk
