#pragma once
// Outgoing queues. Every connection has a bounded queue of whole messages; one
// writer thread drains them without blocking, several messages per system
// call. A client that stops reading is dropped at its bound and never delays
// anyone else.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"

namespace hub {

using Message = std::shared_ptr<const std::string>;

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

struct Connection {
    explicit Connection(net::Socket s) : sock(std::move(s)) {}

    // The socket closes when the last owner lets go, so no thread ever writes
    // to a number the system has handed out again. Ending a connection wakes it.
    const net::Socket sock;

    std::mutex out_lock;  // guards everything below
    std::deque<Message> queue;
    std::size_t queued_bytes = 0;
    std::size_t sent_of_front = 0;
    std::size_t in_flight = 0;  // front entries the writer is sending right now
    std::size_t popped = 0;     // entries ever taken off the front
    // Where the queued state message is (counted from the very first entry),
    // while it waits unsent.
    std::optional<std::size_t> state_at;
    bool flagged = false;  // in the writer's lists
    bool ended = false;
    std::chrono::steady_clock::time_point last_progress{};
};
using ConnPtr = std::shared_ptr<Connection>;

class Outbox {
public:
    explicit Outbox(OutboxLimits limits = {});
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Queues msg on each connection. Returns false for a lone connection that has ended.
    bool send(const ConnPtr& conn, const Message& msg);
    // The same in two steps, for a message that must be in place before
    // anyone else can address the connection: `queue` (no system call, fit to
    // run under the caller's lock) and then `release`, which wakes the writer.
    struct Batch {
        std::vector<ConnPtr> to_flag;
    };
    bool queue(const ConnPtr& conn, const Message& msg, Batch& batch);
    void release(Batch& batch);
    void send_all(const std::vector<ConnPtr>& conns, const Message& msg);
    // Queues a state message (the whole of something, like the user list): on
    // a client more than `state_lag` behind it takes the place of one still
    // waiting unsent, so the client gets the newest state, not every one it missed.
    void send_state(const std::vector<ConnPtr>& conns, const Message& msg);

private:
    void run();
    bool queue_one(const ConnPtr& conn, const Message& msg, std::vector<ConnPtr>& to_flag, bool state = false);
    void queue_all(const std::vector<ConnPtr>& conns, const Message& msg, bool state);
    void hand_over(std::vector<ConnPtr>& conns);
    enum class Flush { done, blocked, more };
    Flush flush(const ConnPtr& conn);
    void drop_stalled(std::vector<ConnPtr>& blocked);

    const OutboxLimits limits_;
    net::Waker waker_;
    std::mutex lock_;  // guards pending_, waiting_, stopping_
    std::vector<ConnPtr> pending_;
    bool waiting_ = false;
    bool stopping_ = false;
    std::thread writer_;
};

// Ends a connection: its queue is dropped and its reader and peer see the end.
void end_connection(Connection& conn);

}  // namespace hub
