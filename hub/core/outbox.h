#pragma once
// Connections and their outgoing queues. Every connection has a bounded
// queue of whole lines. A line relayed to many is queued on each and the
// connection marked; a flush, behind the reads already waiting, writes the
// marked connections a few at a time, each queue with one gathering call. A
// client that stops reading is dropped at its bound or when it has taken
// nothing for a while, and never delays anyone else.
//
// Everything here runs on the relay's one I/O thread (or, once that thread
// has ended, on the thread that stops the run): nothing is locked.

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "hub/core/outbox_limits.h"
#include "net/socket.h"
#include "protocol/messages.h"

namespace hub {

// One encoding of a line, shared by every queue it goes into.
using SharedLine = std::shared_ptr<const std::string>;
inline SharedLine shared_line(std::string line) { return std::make_shared<const std::string>(std::move(line)); }

class ConnectionList;

// One accepted socket and everything of its session.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(asio::ip::tcp::socket s, net::Peer peer, ConnectionList& list);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    asio::ip::tcp::socket sock;
    const net::Peer peer;
    ConnectionList& list;

    // The session's reading side.
    std::array<char, proto::server_read_size> in{};
    proto::ClientReads reads;
    std::optional<proto::UserEntry> me;  // once registered
    bool waiting_first = true;           // no message handled yet
    bool joining = false;                // counted among those that have not joined
    asio::steady_timer first_message;

    // The writing side.
    std::deque<SharedLine> queue;
    std::size_t queued_bytes = 0;
    std::size_t sent_of_front = 0;
    std::size_t popped = 0;  // entries ever taken off the front
    // Where the queued state line is (counted from the very first entry),
    // while it waits unsent.
    std::optional<std::size_t> state_at;
    bool marked = false;       // on the flush's list
    bool waiting_room = false;  // the socket is full; a wait for room is under way
    bool ended = false;
    std::chrono::steady_clock::time_point last_progress{};
};
using ConnPtr = std::shared_ptr<Connection>;

// Every connection of a run, joined or not, so that a stop reaches them all.
class ConnectionList {
public:
    void add(Connection* c) { conns_.insert(c); }
    void remove(Connection* c) { conns_.erase(c); }
    std::vector<ConnPtr> all() const;

private:
    std::unordered_set<Connection*> conns_;
};

class Outbox {
public:
    Outbox(asio::io_context& io, OutboxLimits limits) : io_(io), limits_(limits) {}

    // Queues a line on a connection, written at the next flush. False when the connection has ended.
    bool send(const ConnPtr& conn, const SharedLine& line);
    // The same to each of conns; `author`, when given, is written to at once:
    // the one who typed a line sees it without waiting for the others.
    void send_all(const std::vector<ConnPtr>& conns, const SharedLine& line, const ConnPtr& author = nullptr);
    // Queues a state line (the whole of something, like the user list): on
    // a client more than `state_lag` behind it takes the place of one still
    // waiting unsent, so the client gets the newest state, not every one it missed.
    void send_state(const std::vector<ConnPtr>& conns, const SharedLine& line);
    // Ends the connections among conns whose writes made no progress for `stall`.
    void end_stalled(const std::vector<ConnPtr>& conns);
    // The run is over: no flush is to come.
    void drop_marked() { marked_.clear(); }

private:
    bool queue(const ConnPtr& conn, const SharedLine& line, bool state);
    void mark(const ConnPtr& conn);
    void flush();

    asio::io_context& io_;
    const OutboxLimits limits_;
    std::deque<ConnPtr> marked_;  // connections with lines to write, in the order they were marked
    bool flush_posted_ = false;
};

// Writes conn's queue while the socket takes it; waits for room when it does not.
void write_queue(const ConnPtr& conn);
// Ends a connection: its queue is dropped, its socket closed (the pending
// read then ends the session). More than once is harmless.
void end_connection(const ConnPtr& conn);

}  // namespace hub
