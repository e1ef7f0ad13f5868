#include "hub/core/outbox.h"

#include <span>
#include <system_error>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>

namespace hub {

namespace {

using Clock = std::chrono::steady_clock;

// Removes `bytes` written from the front of the queue. Caller holds out_lock.
void consume(Connection& c, std::size_t bytes) {
    c.queued_bytes -= bytes;
    while (bytes > 0) {
        std::size_t left = c.queue.front()->size() - c.sent_of_front;
        if (bytes < left) {
            c.sent_of_front += bytes;
            return;
        }
        bytes -= left;
        c.queue.pop_front();
        ++c.popped;
        c.sent_of_front = 0;
    }
}

// Drops everything queued; no write goes on. Caller holds out_lock.
void drop_queue(Connection& c) {
    c.popped += c.queue.size();
    c.queue.clear();
    c.queued_bytes = 0;
    c.sent_of_front = 0;
    c.state_at.reset();
    c.writing = false;
}

// Removes the state message still waiting, unless a write has begun on it. Caller holds out_lock.
void drop_waiting_state(Connection& c) {
    if (!c.state_at || *c.state_at < c.popped) return;
    std::size_t at = *c.state_at - c.popped;
    c.state_at.reset();
    if (at < c.in_flight || at >= c.queue.size() || (at == 0 && c.sent_of_front > 0)) return;
    c.queued_bytes -= c.queue[at]->size();
    c.queue.erase(c.queue.begin() + static_cast<std::ptrdiff_t>(at));
}

// Strand only: the pending read and write end with an error, the peer sees the end.
void close_socket(Connection& c) {
    std::error_code ignored;
    c.first_message.cancel();
    c.sock.shutdown(asio::socket_base::shutdown_both, ignored);
    c.sock.close(ignored);
}

void write_more(const ConnPtr& conn);

// Strand only: a write ended. Writes the rest, or ends the connection on a failure.
void written(const ConnPtr& conn, std::error_code ec, std::size_t put) {
    bool more = false;
    {
        std::lock_guard g(conn->out_lock);
        conn->in_flight = 0;
        if (ec || conn->ended) {
            conn->ended = true;
            drop_queue(*conn);
        } else {
            consume(*conn, put);
            conn->last_progress = Clock::now();
            more = !conn->queue.empty();
            if (!more) conn->writing = false;
        }
    }
    if (more)
        write_more(conn);
    else if (ec)
        close_socket(*conn);  // the read then ends the session
}

// Strand only: writes as much of the queue as one gathering call takes.
void write_more(const ConnPtr& conn) {
    std::size_t count = 0;
    {
        std::lock_guard g(conn->out_lock);
        if (conn->ended || conn->queue.empty()) {
            drop_queue(*conn);
            return;
        }
        // Entries in flight are removed on this strand alone, so the buffers stay valid unlocked.
        for (auto it = conn->queue.begin(); it != conn->queue.end() && count < Connection::max_parts; ++it)
            conn->parts[count++] = asio::buffer(**it);
        conn->parts[0] += conn->sent_of_front;
        conn->in_flight = count;
    }
    try {
        conn->sock.async_write_some(std::span<const asio::const_buffer>(conn->parts.data(), count),
                                    [conn](std::error_code ec, std::size_t put) { written(conn, ec, put); });
    } catch (const std::exception&) {  // no memory to start the write: this connection ends
        written(conn, asio::error::no_memory, 0);
    }
}

// Starts the writes of a connection that had none under way.
void start_writing(const ConnPtr& conn) {
    try {
        conn->list.start_writes(conn);
    } catch (const std::exception&) {  // no memory: the connection could wait forever
        end_connection(conn);
    }
}

}  // namespace

Connection::Connection(StrandSocket s, net::Peer peer, ConnectionList& list)
    : sock(std::move(s)), peer(std::move(peer)), list(list), first_message(sock.get_executor()) {}

Connection::~Connection() { list.remove(this); }

bool ConnectionList::add(Connection* c) {
    std::lock_guard g(lock_);
    if (closed_) return false;
    conns_.insert(c);
    return true;
}

void ConnectionList::remove(Connection* c) {
    std::lock_guard g(lock_);
    conns_.erase(c);
}

std::vector<ConnPtr> ConnectionList::close() {
    std::lock_guard g(lock_);
    closed_ = true;
    std::vector<ConnPtr> out;
    out.reserve(conns_.size());
    // One being destroyed right now gives no owner: it is closed already.
    for (Connection* c : conns_)
        if (auto owner = c->weak_from_this().lock()) out.push_back(std::move(owner));
    return out;
}

std::vector<ConnPtr> ConnectionList::snapshot() {
    std::lock_guard g(lock_);
    std::vector<ConnPtr> out;
    out.reserve(conns_.size());
    for (Connection* c : conns_)
        if (auto owner = c->weak_from_this().lock()) out.push_back(std::move(owner));
    return out;
}

void ConnectionList::start_writes(const ConnPtr& conn) {
    bool first;
    {
        std::lock_guard g(starts_lock_);
        first = starts_.empty();
        starts_.push_back(conn);
    }
    if (first) asio::post(conn->sock.get_executor().get_inner_executor(), [this] { run_starts(); });
}

void ConnectionList::run_starts() {
    std::vector<ConnPtr> starting;
    {
        std::lock_guard g(starts_lock_);
        starting.swap(starts_);
    }
    for (const auto& c : starting) {
        try {
            asio::post(c->sock.get_executor(), [c] { write_more(c); });
        } catch (const std::exception&) {
            end_connection(c);
        }
    }
}

void ConnectionList::drop_starts() {
    std::lock_guard g(starts_lock_);
    starts_.clear();
}

void end_connection(const ConnPtr& conn) {
    {
        std::lock_guard g(conn->out_lock);
        conn->ended = true;
    }
    asio::dispatch(conn->sock.get_executor(), [conn] { close_socket(*conn); });
}

bool Outbox::queue_one(const ConnPtr& conn, const Message& msg, Batch& batch, bool state) {
    bool overflow = false, start = false;
    {
        std::lock_guard g(conn->out_lock);
        if (conn->ended) return false;
        if (state && conn->queued_bytes > limits_.state_lag) drop_waiting_state(*conn);
        if (conn->queued_bytes + msg->size() > limits_.bytes) {
            conn->ended = true;
            overflow = true;
        } else {
            if (conn->queue.empty()) conn->last_progress = Clock::now();
            conn->queue.push_back(msg);
            conn->queued_bytes += msg->size();
            if (state) conn->state_at = conn->popped + conn->queue.size() - 1;
            start = !conn->writing;
            conn->writing = true;
        }
    }
    // Started and ended by release, outside every lock.
    if (overflow) batch.to_end.push_back(conn);
    if (start) batch.to_start.push_back(conn);
    return !overflow;
}

void Outbox::release(Batch& batch) {
    for (const auto& c : batch.to_start) start_writing(c);
    for (const auto& c : batch.to_end) end_connection(c);
    batch.to_start.clear();
    batch.to_end.clear();
}

bool Outbox::send(const ConnPtr& conn, const Message& msg) {
    Batch batch;
    bool queued = queue_one(conn, msg, batch);
    release(batch);
    return queued;
}

bool Outbox::queue(const ConnPtr& conn, const Message& msg, Batch& batch) { return queue_one(conn, msg, batch); }

void Outbox::queue_all(const std::vector<ConnPtr>& conns, const Message& msg, bool state) {
    Batch batch;
    batch.to_start.reserve(conns.size());
    for (const auto& c : conns) queue_one(c, msg, batch, state);
    release(batch);
}

void Outbox::send_all(const std::vector<ConnPtr>& conns, const Message& msg) { queue_all(conns, msg, false); }

void Outbox::send_state(const std::vector<ConnPtr>& conns, const Message& msg) { queue_all(conns, msg, true); }

void Outbox::end_stalled(const std::vector<ConnPtr>& conns) {
    auto now = Clock::now();
    for (const auto& c : conns) {
        bool stalled;
        {
            std::lock_guard g(c->out_lock);
            stalled = c->writing && !c->ended && now - c->last_progress > limits_.stall;
        }
        if (stalled) end_connection(c);
    }
}

}  // namespace hub
