#include "hub/core/outbox.h"

#include <span>
#include <system_error>
#include <utility>

#include <asio/post.hpp>

namespace hub {

namespace {

using Clock = std::chrono::steady_clock;

// Removes `bytes` written from the front of the queue.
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

// Drops everything queued; no write goes on.
void drop_queue(Connection& c) {
    c.popped += c.queue.size();
    c.queue.clear();
    c.queued_bytes = 0;
    c.sent_of_front = 0;
    c.state_at.reset();
}

// Removes the state line still waiting, unless its writing has begun.
void drop_waiting_state(Connection& c) {
    if (!c.state_at || *c.state_at < c.popped) return;
    std::size_t at = *c.state_at - c.popped;
    c.state_at.reset();
    if (at >= c.queue.size() || (at == 0 && c.sent_of_front > 0)) return;
    c.queued_bytes -= c.queue[at]->size();
    c.queue.erase(c.queue.begin() + static_cast<std::ptrdiff_t>(at));
}

// The most lines one gathering call takes.
using Parts = std::array<asio::const_buffer, 64>;

std::size_t gather(const Connection& c, Parts& parts) {
    std::size_t count = 0;
    for (auto it = c.queue.begin(); it != c.queue.end() && count < parts.size(); ++it) parts[count++] = asio::buffer(**it);
    parts[0] += c.sent_of_front;
    return count;
}

// The socket's buffer is full: writing goes on once it takes more.
void wait_for_room(const ConnPtr& conn) {
    conn->waiting_room = true;
    conn->sock.async_wait(asio::socket_base::wait_write, [conn](std::error_code ec) {
        conn->waiting_room = false;
        if (ec)
            end_connection(conn);
        else
            write_queue(conn);
    });
}

}  // namespace

std::vector<ConnPtr> ConnectionList::all() const {
    std::vector<ConnPtr> out;
    out.reserve(conns_.size());
    // One being destroyed right now gives no owner: it is closed already.
    for (Connection* c : conns_)
        if (auto owner = c->weak_from_this().lock()) out.push_back(std::move(owner));
    return out;
}

Connection::Connection(asio::ip::tcp::socket s, net::Peer peer, ConnectionList& list)
    : sock(std::move(s)), peer(std::move(peer)), list(list), first_message(sock.get_executor()) {
    list.add(this);
}

Connection::~Connection() { list.remove(this); }

void write_queue(const ConnPtr& conn) {
    Connection& c = *conn;
    if (c.waiting_room) return;
    Parts parts;
    while (!c.ended && !c.queue.empty()) {
        std::error_code ec;
        std::size_t put = c.sock.write_some(std::span<const asio::const_buffer>(parts.data(), gather(c, parts)), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return wait_for_room(conn);
        if (ec) return end_connection(conn);  // the read then ends the session
        consume(c, put);
        c.last_progress = Clock::now();
    }
}

void end_connection(const ConnPtr& conn) {
    Connection& c = *conn;
    c.ended = true;
    drop_queue(c);
    std::error_code ignored;
    c.first_message.cancel();
    c.sock.shutdown(asio::socket_base::shutdown_both, ignored);
    c.sock.close(ignored);
}

bool Outbox::queue(const ConnPtr& conn, const SharedLine& line, bool state) {
    Connection& c = *conn;
    if (c.ended) return false;
    if (state && c.queued_bytes > limits_.state_lag) drop_waiting_state(c);
    if (c.queued_bytes + line->size() > limits_.bytes) {
        end_connection(conn);
        return false;
    }
    if (c.queue.empty()) c.last_progress = Clock::now();
    c.queue.push_back(line);
    c.queued_bytes += line->size();
    if (state) c.state_at = c.popped + c.queue.size() - 1;
    return true;
}

void Outbox::mark(const ConnPtr& conn) {
    if (conn->marked || conn->waiting_room) return;
    conn->marked = true;
    marked_.push_back(conn);
    // Behind the reads already waiting: what they bring goes out in the same writes.
    if (!std::exchange(flush_posted_, true)) asio::post(io_, [this] { flush(); });
}

// Connections written in one turn of the flush. Between turns the thread
// takes the reads that came meanwhile, so the lines they bring go out with
// the writes still to come: fewer, fuller writes. Measured with 50 to 1,000
// clients, a few a turn carry the most lines per write for the least wait.
constexpr std::size_t writes_per_turn = 4;

void Outbox::flush() {
    for (std::size_t i = 0; i < writes_per_turn && !marked_.empty(); ++i) {
        ConnPtr c = std::move(marked_.front());
        marked_.pop_front();
        c->marked = false;
        write_queue(c);
    }
    flush_posted_ = !marked_.empty();
    if (flush_posted_) asio::post(io_, [this] { flush(); });  // the rest behind the reads waiting now
}

bool Outbox::send(const ConnPtr& conn, const SharedLine& line) {
    if (!queue(conn, line, false)) return false;
    mark(conn);
    return true;
}

void Outbox::send_all(const std::vector<ConnPtr>& conns, const SharedLine& line, const ConnPtr& author) {
    for (const auto& c : conns)
        if (queue(c, line, false) && c != author) mark(c);
    if (author) write_queue(author);
}

void Outbox::send_state(const std::vector<ConnPtr>& conns, const SharedLine& line) {
    for (const auto& c : conns)
        if (queue(c, line, true)) mark(c);
}

void Outbox::end_stalled(const std::vector<ConnPtr>& conns) {
    auto now = Clock::now();
    for (const auto& c : conns)
        if (!c->ended && !c->queue.empty() && now - c->last_progress > limits_.stall) end_connection(c);
}

}  // namespace hub
