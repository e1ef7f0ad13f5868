// Accepting connections: the listener, its bounds and its refusals.
#include <exception>
#include <utility>

#include "hub/core/run.h"
#include "hub/core/sessions.h"
#include "hub/core/state.h"
#include "net/socket.h"
#include "protocol/text.h"

namespace hub {

namespace {

// Connections taken from the listen queue in one turn.
constexpr int accepts_per_turn = 64;

// Logs why connections are being refused, at most once a refusal_log_interval.
void log_refusal(Run& r, Refusal why, const std::string& ip) {
    if (r.admissions.refusal_log_due(std::chrono::steady_clock::now()))
        log(r.hub, system_entry("CONNESSIONI RIFIUTATE: " + refusal_text(why, ip), proto::now()));
}

// Closes s with a reset: nothing of it lingers (no TIME_WAIT), which keeps a
// refusal cheap when connections pour in.
template <class Socket>
void close_with_reset(Socket& s) {
    std::error_code ignored;
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
}

// Hands an accepted connection to a session of its own, or closes it. A
// refusal costs as little as can be: connections may pour in.
void take_connection(Run& e, asio::ip::tcp::socket sock) {
    std::error_code ec;
    auto remote = sock.remote_endpoint(ec);
    if (ec) return;  // gone already
    net::Peer peer{remote.address().to_string(), remote.port()};
    if (Refusal why = e.admissions.admit(peer.ip); why != Refusal::none) {
        close_with_reset(sock);
        log_refusal(e, why, peer.ip);
        return;
    }
    // Writes are tried at once and waited for only when the socket is full.
    sock.non_blocking(true, ec);
    if (ec) {
        e.admissions.give_back(peer.ip);
        return close_with_reset(sock);
    }
    net::enable_keepalive(sock.native_handle());
    // Every write is a whole line or a batch of them: waiting to merge
    // small writes (and for delayed acknowledgements) only adds latency.
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    ConnPtr conn;
    try {
        conn = std::make_shared<Connection>(std::move(sock), peer, e.conns);  // moves sock only once made
    } catch (const std::exception&) {
        e.admissions.give_back(peer.ip);
        throw;
    }
    conn->joining = true;
    start_session(e, conn);
}

bool out_of_resources(const std::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

void keep_spare(Run& e) {
    std::error_code ignored;
    if (!e.spare.is_open()) e.spare.open(asio::ip::udp::v4(), ignored);
}

// Out of descriptors: the connections waiting to be taken are refused at
// once, each through the reserve descriptor, rather than left to fill the
// listen queue and hang their clients until descriptors are free again.
void refuse_waiting(Run& e) {
    std::error_code ec;
    e.acceptor.non_blocking(true, ec);
    for (int i = 0; i < listen_backlog && !ec && e.spare.is_open(); ++i) {
        e.spare.close(ec);
        asio::ip::tcp::socket waiting(e.io);
        e.acceptor.accept(waiting, ec);  // would_block once none waits
        if (!ec) close_with_reset(waiting);
        keep_spare(e);
    }
    keep_spare(e);
}

// The listener failed. Out of descriptors or memory for a moment:
// tried again soon, only a stop ends it.
void accept_failed(Run& e, const std::error_code& ec) {
    if (out_of_resources(ec)) {
        log_refusal(e, Refusal::no_resources, "");
        if (ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system) refuse_waiting(e);
    }
    e.accept_retry.expires_after(accept_retry_time);
    e.accept_retry.async_wait([&e](std::error_code waited) {
        if (!waited) accept_next(e);
    });
}

void take_or_drop(Run& e, asio::ip::tcp::socket sock) {
    try {
        take_connection(e, std::move(sock));
    } catch (const std::exception&) {
        // No memory for this one: it is closed, the relay goes on.
    }
}

// One connection came, or the listener failed. The others already
// waiting are taken at once, a few dozen at a time: a crowd arriving at once
// must not wait a turn of the busy I/O queue each while the listen queue
// overflows.
void on_accept(Run& e, std::error_code ec, asio::ip::tcp::socket sock) {
    if (ec == asio::error::operation_aborted) return;
    for (int taken = 0;; ++taken) {
        if (ec) return accept_failed(e, ec);
        take_or_drop(e, std::move(sock));
        if (taken == accepts_per_turn) break;
        sock = asio::ip::tcp::socket(e.io);
        e.acceptor.accept(sock, ec);  // the listener is non-blocking: would_block once none waits
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    }
    accept_next(e);
}

}  // namespace

void accept_next(Run& e) {
    e.acceptor.async_accept(e.io, [&e](std::error_code ec, asio::ip::tcp::socket sock) {
        on_accept(e, ec, std::move(sock));
    });
}

// The listener of the run: an error when the port cannot be had.
std::error_code listen(Run& e) {
    std::error_code ec;
    asio::ip::tcp::endpoint at(asio::ip::make_address(HOST, ec), PORT);
    // On Linux this only lets a restarted listener bind over connections of
    // its own still in TIME_WAIT; a second listener on the port is refused.
    if (!ec) e.acceptor.open(at.protocol(), ec);
    if (!ec) e.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) e.acceptor.bind(at, ec);
    if (!ec) e.acceptor.listen(listen_backlog, ec);
    if (!ec) e.acceptor.non_blocking(true, ec);
    keep_spare(e);
    return ec;
}

}  // namespace hub
