#pragma once
// The client's sockets: one I/O context run by one thread of its own. A
// socket is used on that thread only; other threads hand it work with post().

#include <asio.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "protocol/messages.h"
#include "tls/stream.h"

namespace desk {

class Network {
public:
    Network();  // the thread starts here
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    asio::io_context& io() { return io_; }
    // Runs work on the network thread, in posting order. After finish() the
    // work is dropped: nothing runs there any more.
    void post(std::function<void()> work);
    // Lets the thread end once its work has run out (the caller has closed
    // every socket first) and waits for it. Later calls do nothing.
    void finish();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

enum class ConnectError { none, refused, timed_out, unreachable, other, cancelled };
// The kind the user is told of, from the system's error.
ConnectError kind_of(const std::error_code& ec);

struct Dialled {
    ConnectError kind = ConnectError::other;
    std::string text;  // short description of a failure
};

// One connection to the relay, from its attempt to its end. Its members
// (serial aside) are used on the network thread only.
using TlsStream = tls::Stream<asio::ip::tcp::socket>;

struct Connection {
    Connection(asio::io_context& io, unsigned long serial) : serial(serial), sock(io), spare(io), deadline(io) {}
    // Tells this connection from the ones before it, without holding them.
    const unsigned long serial;
    asio::ip::tcp::socket sock;
    // Opened with sock, for connecting again in plain within the same attempt
    // when the relay does not answer the handshake.
    asio::ip::tcp::socket spare;
    // Over sock once the handshake began: every read and write goes through it.
    std::unique_ptr<TlsStream> tls;
    bool encrypted = false;  // the handshake ended well; set before the attempt is reported
    bool pinned = false;     // the attempt went to where the trusted key last answered
    asio::steady_timer deadline;  // the attempt's
    bool settled = false;         // the attempt's connect has ended
    bool timed_out = false;
    bool closed_by_us = false;
    proto::LineAssembler lines;
    std::array<char, proto::client_read_size> buf{};
    std::deque<std::string> out;  // waiting to be written; the front one is being written
};

// Network thread. Connects c's open socket to host:port and calls done once
// with the outcome: timed_out once `timeout` has passed, cancelled when
// close_connection came first. A host name is looked up first, outside that
// bound, and resolves to IPv4.
void dial(std::shared_ptr<Connection> c, const std::string& host, long port, std::chrono::milliseconds timeout,
          std::function<void(Dialled)> done);

// Network thread. Starts TLS over c's connected socket and calls done once:
// an error when the relay did not complete the handshake within `timeout`.
void handshake(std::shared_ptr<Connection> c, const tls::Context& ctx, std::chrono::milliseconds timeout,
               std::function<void(std::error_code)> done);

// Network thread. Puts the spare socket in place of the used one, for a
// second connect within the same attempt.
void use_spare(Connection& c);

// What goes on the wire for one message: on an encrypted connection a line,
// its own line breaks turned into blanks so that it stays one.
std::string framed(const Connection& c, std::string message);

// Network thread. Ends the connection at once, whatever it is doing: the peer
// sees an orderly end, pending work ends without a report.
void close_connection(Connection& c);

// Network thread. Writes msg after whatever is waiting. A failed write drops
// the rest: the reading side reports the connection's end.
void queue_write(std::shared_ptr<Connection> c, std::string msg);

// The reconnect loop's wait between its checks.
struct RetryTimer {
    explicit RetryTimer(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    bool stopped = false;  // a wait that had already ended when the stop came must not go on
};

// The beacon listener's socket.
struct BeaconSocket {
    explicit BeaconSocket(asio::io_context& io) : sock(io) {}
    asio::ip::udp::socket sock;
    std::array<char, proto::beacon_read_size> buf{};
};

}  // namespace desk
