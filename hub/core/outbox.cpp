#include "hub/core/outbox.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>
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

// Strand only: a write of `put` bytes ended (ec: it failed). True when more
// waits to be written.
bool written(const ConnPtr& conn, std::error_code ec, std::size_t put) {
    bool more = false;
    {
        std::lock_guard g(conn->out_lock);
        conn->in_flight = 0;
        if (ec || conn->ended) {
            conn->ended = true;
            drop_queue(*conn);
        } else {
            consume(*conn, put);
            if (put > 0) conn->last_progress = Clock::now();
            more = !conn->queue.empty();
            if (!more) conn->writing = false;
        }
    }
    if (ec) close_socket(*conn);  // the read then ends the session
    return more;
}

// The most messages one gathering call takes.
using Parts = std::array<asio::const_buffer, 64>;

// Strand only: the parts of the queue one gathering call takes; 0 when
// nothing is left to write.
std::size_t gather(Connection& c, Parts& parts) {
    std::lock_guard g(c.out_lock);
    if (c.ended || c.queue.empty()) {
        drop_queue(c);
        return 0;
    }
    // Entries in flight are removed on this strand alone, so the buffers stay valid unlocked.
    std::size_t count = 0;
    for (auto it = c.queue.begin(); it != c.queue.end() && count < parts.size(); ++it)
        parts[count++] = asio::buffer(**it);
    parts[0] += c.sent_of_front;
    c.in_flight = count;
    return count;
}

// Writes taken at once before the strand is let go to others.
constexpr int writes_per_turn = 4;

void write_more(const ConnPtr& conn);

// Strand only: the socket's buffer is full; writing goes on once it takes more.
void wait_for_room(const ConnPtr& conn) {
    {
        std::lock_guard g(conn->out_lock);
        conn->in_flight = 0;
    }
    conn->sock.async_wait(asio::socket_base::wait_write, [conn](std::error_code ec) {
        if (written(conn, ec, 0)) write_more(conn);
    });
}

// Strand only: writes the queue with gathering calls at once while the
// socket takes them, with no handler to wait for in between; waits for room
// when it does not. The socket is non-blocking.
void write_more(const ConnPtr& conn) {
    try {
        Parts parts;
        for (int turn = 0; turn < writes_per_turn; ++turn) {
            std::size_t count = gather(*conn, parts);
            if (count == 0) return;
            std::error_code ec;
            std::size_t put = conn->sock.write_some(std::span<const asio::const_buffer>(parts.data(), count), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) return wait_for_room(conn);
            if (!written(conn, ec, put)) return;
        }
        asio::post(conn->sock.get_executor(), [conn] { write_more(conn); });  // others' turn first
    } catch (const std::exception&) {  // no memory to wait or post: this connection ends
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

// Starts the writes of a connection that had none under way, at once when
// called on its strand.
void write_now(const ConnPtr& conn) {
    try {
        asio::dispatch(conn->sock.get_executor(), [conn] { write_more(conn); });
    } catch (const std::exception&) {  // no memory to post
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

// Writes started in one turn: between turns the I/O threads look for
// readable sockets, so the messages they bring go out with this round's
// writes. Measured with 50 to 1,000 clients, a few a turn carry the most
// messages per write for the least wait; a few dozen make everyone wait
// for the round.
constexpr std::size_t starts_per_turn = 4;

void ConnectionList::start_writes(const ConnPtr& conn) {
    bool post;
    {
        std::lock_guard g(starts_lock_);
        starts_.push_back(conn);
        post = !std::exchange(starts_posted_, true);
    }
    if (post) post_starts(conn->sock.get_executor().get_inner_executor());
}

void ConnectionList::post_starts(const asio::io_context::executor_type& io) {
    try {
        asio::post(io, [this] { run_starts(); });
    } catch (const std::exception&) {  // no memory for the turn: the waiting connections could wait forever
        std::deque<ConnPtr> waiting;
        {
            std::lock_guard g(starts_lock_);
            waiting.swap(starts_);
            starts_posted_ = false;
        }
        for (const auto& c : waiting) end_connection(c);
    }
}

void ConnectionList::run_starts() {
    std::vector<ConnPtr> starting;
    bool more;
    {
        std::lock_guard g(starts_lock_);
        auto end = starts_.begin() + static_cast<std::ptrdiff_t>(std::min(starts_per_turn, starts_.size()));
        starting.assign(std::make_move_iterator(starts_.begin()), std::make_move_iterator(end));
        starts_.erase(starts_.begin(), end);
        more = starts_posted_ = !starts_.empty();
    }
    for (const auto& c : starting) {
        try {
            asio::post(c->sock.get_executor(), [c] { write_more(c); });
        } catch (const std::exception&) {
            end_connection(c);
        }
    }
    // The rest in a later turn, behind the handlers that came meanwhile.
    if (more) post_starts(starting.front()->sock.get_executor().get_inner_executor());
}

void ConnectionList::drop_starts() {
    std::lock_guard g(starts_lock_);
    starts_.clear();
    starts_posted_ = false;
}

void end_connection(const ConnPtr& conn) {
    {
        std::lock_guard g(conn->out_lock);
        conn->ended = true;
    }
    asio::dispatch(conn->sock.get_executor(), [conn] { close_socket(*conn); });
}

bool Outbox::queue_one(const ConnPtr& conn, const SharedLine& msg, Batch& batch, bool state) {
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

bool Outbox::send(const ConnPtr& conn, const SharedLine& msg) {
    Batch batch;
    bool queued = queue_one(conn, msg, batch);
    release(batch);
    return queued;
}

bool Outbox::queue(const ConnPtr& conn, const SharedLine& msg, Batch& batch) { return queue_one(conn, msg, batch); }

void Outbox::queue_all(const std::vector<ConnPtr>& conns, const SharedLine& msg, bool state, const ConnPtr& author) {
    Batch batch;
    batch.to_start.reserve(conns.size());
    for (const auto& c : conns) queue_one(c, msg, batch, state);
    auto first = author ? std::find(batch.to_start.begin(), batch.to_start.end(), author) : batch.to_start.end();
    if (first != batch.to_start.end()) {
        batch.to_start.erase(first);
        write_now(author);
    }
    release(batch);
}

void Outbox::send_all(const std::vector<ConnPtr>& conns, const SharedLine& msg, const ConnPtr& author) {
    queue_all(conns, msg, false, author);
}

void Outbox::send_state(const std::vector<ConnPtr>& conns, const SharedLine& msg) { queue_all(conns, msg, true, nullptr); }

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
