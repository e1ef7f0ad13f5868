#pragma once
// Connections and their outgoing queues. Every connection has a bounded
// queue of whole messages, written on its own strand several messages per
// system call, at once while the socket takes them. A client that stops reading is dropped at its bound or when
// it has taken nothing for a while, and never delays anyone else.

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "net/socket.h"
#include "protocol/messages.h"

namespace hub {

using SharedLine = std::shared_ptr<const std::string>;
using Strand = asio::strand<asio::io_context::executor_type>;
using StrandSocket = asio::basic_stream_socket<asio::ip::tcp, Strand>;
using StrandTimer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand>;

// A connection is shut down when its queue passes `bytes`, or when it has
// taken nothing for `stall`. Messages are shared between queues, so the
// bound measures how far a client lags, not memory: a slow but living client
// gets room to catch up (a thousand users joining at once send each of them
// megabytes of user lists), one that stops reading is let go after `stall`.
struct OutboxLimits {
    std::size_t bytes = 16u << 20;
    std::chrono::milliseconds stall{10'000};
    // A client this far behind gets the newest state message in place of one
    // still waiting; a client that keeps up gets every one.
    std::size_t state_lag = 16u << 10;
};

class ConnectionList;

// One accepted socket and everything of its session. The socket runs on the
// connection's strand: every operation on it (reads, writes, the close) is
// started there, so they never overlap.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(StrandSocket s, net::Peer peer, ConnectionList& list);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    StrandSocket sock;  // its executor is the connection's strand
    const net::Peer peer;
    ConnectionList& list;

    // Strand only: the session's reading side.
    std::array<char, proto::server_read_size> in{};
    proto::ClientReads reads;
    std::optional<proto::UserEntry> me;  // once registered
    bool waiting_first = true;           // no message handled yet
    bool joining = false;                // counted among those that have not joined
    StrandTimer first_message;

    std::mutex out_lock;  // guards everything down to `ended`
    std::deque<SharedLine> queue;
    std::size_t queued_bytes = 0;
    std::size_t sent_of_front = 0;
    std::size_t in_flight = 0;  // front entries being written right now
    std::size_t popped = 0;     // entries ever taken off the front
    // Where the queued state message is (counted from the very first entry),
    // while it waits unsent.
    std::optional<std::size_t> state_at;
    bool writing = false;  // a write is under way or on its way to the strand
    bool ended = false;
    std::chrono::steady_clock::time_point last_progress{};
};
using ConnPtr = std::shared_ptr<Connection>;

// Every connection of a run, joined or not, so that a stop reaches them all.
// A closed list takes no more.
class ConnectionList {
public:
    bool add(Connection* c);
    void remove(Connection* c);
    // Closes the list and returns what it held.
    std::vector<ConnPtr> close();
    std::vector<ConnPtr> snapshot();

    // Connections whose writes are to start: they start in turn, a few at a
    // time, once the handlers already waiting (other senders' reads among
    // them) have run, so that under load one write carries many messages. A
    // message read between two turns joins the writes not yet started.
    void start_writes(const ConnPtr& conn);
    void drop_starts();  // once no handler runs any more

private:
    void post_starts(const asio::io_context::executor_type& io);
    void run_starts();
    std::mutex starts_lock_;
    std::deque<ConnPtr> starts_;
    bool starts_posted_ = false;
    std::mutex lock_;
    bool closed_ = false;
    std::unordered_set<Connection*> conns_;
};

class Outbox {
public:
    explicit Outbox(OutboxLimits limits = {}) : limits_(limits) {}

    // Queues msg on a connection. Returns false when the connection has ended.
    bool send(const ConnPtr& conn, const SharedLine& msg);
    // The same in two steps, for a message that must be in place before
    // anyone else can address the connection: `queue` (no socket work, fit to
    // run under the caller's lock) and then `release`, which starts the writes.
    struct Batch {
        std::vector<ConnPtr> to_start;
        std::vector<ConnPtr> to_end;
    };
    bool queue(const ConnPtr& conn, const SharedLine& msg, Batch& batch);
    void release(Batch& batch);
    // `author`, when given, is written to first, from the caller's own
    // thread: the caller runs on the author's strand, handling its message,
    // and the one who typed a line sees it at once.
    void send_all(const std::vector<ConnPtr>& conns, const SharedLine& msg, const ConnPtr& author = nullptr);
    // Queues a state message (the whole of something, like the user list): on
    // a client more than `state_lag` behind it takes the place of one still
    // waiting unsent, so the client gets the newest state, not every one it missed.
    void send_state(const std::vector<ConnPtr>& conns, const SharedLine& msg);
    // Ends the connections among conns whose writes made no progress for `stall`.
    void end_stalled(const std::vector<ConnPtr>& conns);

private:
    bool queue_one(const ConnPtr& conn, const SharedLine& msg, Batch& batch, bool state = false);
    void queue_all(const std::vector<ConnPtr>& conns, const SharedLine& msg, bool state, const ConnPtr& author);

    const OutboxLimits limits_;
};

// Ends a connection: its queue is dropped, its socket closed on its strand
// (the pending read then ends the session). Any thread; more than once is harmless.
void end_connection(const ConnPtr& conn);

}  // namespace hub
