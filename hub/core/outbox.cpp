#include "hub/core/outbox.h"

#include <string_view>

namespace hub {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t max_parts = 64;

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

// Drops everything queued; the connection leaves the writer's lists. Caller holds out_lock.
void drop_queue(Connection& c) {
    c.popped += c.queue.size();
    c.queue.clear();
    c.queued_bytes = 0;
    c.sent_of_front = 0;
    c.state_at.reset();
    c.flagged = false;
}

// Removes the state message still waiting, unless the writer has begun on it. Caller holds out_lock.
void drop_waiting_state(Connection& c) {
    if (!c.state_at || *c.state_at < c.popped) return;
    std::size_t at = *c.state_at - c.popped;
    c.state_at.reset();
    if (at < c.in_flight || at >= c.queue.size() || (at == 0 && c.sent_of_front > 0)) return;
    c.queued_bytes -= c.queue[at]->size();
    c.queue.erase(c.queue.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

void end_connection(Connection& conn) {
    {
        std::lock_guard g(conn.out_lock);
        conn.ended = true;
    }
    net::wake(conn.sock);
}

Outbox::Outbox(OutboxLimits limits) : limits_(limits), writer_([this] { run(); }) {}

Outbox::~Outbox() {
    {
        std::lock_guard g(lock_);
        stopping_ = true;
    }
    waker_.wake();
    writer_.join();
}

bool Outbox::queue_one(const ConnPtr& conn, const Message& msg, std::vector<ConnPtr>& to_flag, bool state) {
    bool overflow = false;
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
            if (!conn->flagged) {
                conn->flagged = true;
                to_flag.push_back(conn);
            }
        }
    }
    // The writer alone drops a queue (it may be writing from it right now).
    if (overflow) {
        net::wake(conn->sock);
        return false;
    }
    return true;
}

void Outbox::hand_over(std::vector<ConnPtr>& conns) {
    if (conns.empty()) return;
    bool wake = false;
    {
        std::lock_guard g(lock_);
        pending_.insert(pending_.end(), conns.begin(), conns.end());
        wake = waiting_;
        waiting_ = false;
    }
    if (wake) waker_.wake();
}

bool Outbox::send(const ConnPtr& conn, const Message& msg) {
    std::vector<ConnPtr> to_flag;
    bool queued = queue_one(conn, msg, to_flag);
    hand_over(to_flag);
    return queued;
}

bool Outbox::queue(const ConnPtr& conn, const Message& msg, Batch& batch) {
    return queue_one(conn, msg, batch.to_flag);
}

void Outbox::release(Batch& batch) { hand_over(batch.to_flag); }

void Outbox::queue_all(const std::vector<ConnPtr>& conns, const Message& msg, bool state) {
    std::vector<ConnPtr> to_flag;
    to_flag.reserve(conns.size());
    for (const auto& c : conns) queue_one(c, msg, to_flag, state);
    hand_over(to_flag);
}

void Outbox::send_all(const std::vector<ConnPtr>& conns, const Message& msg) { queue_all(conns, msg, false); }

void Outbox::send_state(const std::vector<ConnPtr>& conns, const Message& msg) { queue_all(conns, msg, true); }

Outbox::Flush Outbox::flush(const ConnPtr& conn) {
    std::string_view parts[max_parts];
    std::size_t count = 0;
    {
        std::lock_guard g(conn->out_lock);
        if (conn->ended || conn->queue.empty()) {
            drop_queue(*conn);
            return Flush::done;
        }
        // Entries in flight are removed by this thread alone, so the views stay valid unlocked.
        for (auto it = conn->queue.begin(); it != conn->queue.end() && count < max_parts; ++it)
            parts[count++] = **it;
        parts[0].remove_prefix(conn->sent_of_front);
        conn->in_flight = count;
    }
    long put = net::send_gather_nonblocking(conn->sock, std::span(parts, count));
    std::lock_guard g(conn->out_lock);
    conn->in_flight = 0;
    if (put < 0) {
        conn->ended = true;  // the reader notices the failure on its own
        drop_queue(*conn);
        return Flush::done;
    }
    if (put > 0) {
        consume(*conn, static_cast<std::size_t>(put));
        conn->last_progress = Clock::now();
    }
    if (conn->queue.empty()) {
        conn->flagged = false;
        return Flush::done;
    }
    std::size_t offered = 0;
    for (std::size_t i = 0; i < count; ++i) offered += parts[i].size();
    return static_cast<std::size_t>(put) == offered ? Flush::more : Flush::blocked;
}

void Outbox::drop_stalled(std::vector<ConnPtr>& blocked) {
    auto now = Clock::now();
    std::erase_if(blocked, [&](const ConnPtr& c) {
        bool stalled;
        {
            std::lock_guard g(c->out_lock);
            stalled = c->ended || now - c->last_progress > limits_.stall;
            if (stalled) {
                c->ended = true;
                drop_queue(*c);
            }
        }
        if (stalled) net::wake(c->sock);
        return stalled;
    });
}

void Outbox::run() {
    std::vector<ConnPtr> ready, blocked, still_blocked, again;
    std::vector<net::NativeSocket> socks;
    std::vector<char> writable;
    for (;;) {
        {
            std::lock_guard g(lock_);
            if (stopping_) return;
            ready.insert(ready.end(), pending_.begin(), pending_.end());
            pending_.clear();
            waiting_ = ready.empty();
        }
        // Sockets that were full: look at them every round, and sleep on them
        // (and the waker) only when there is nothing else to write.
        if (ready.empty() || !blocked.empty()) {
            socks.clear();
            for (const auto& c : blocked) socks.push_back(c->sock.native());
            int timeout = !ready.empty() ? 0 : blocked.empty() ? -1 : 1000;
            net::wait_writable(socks, writable, waker_, timeout);
            if (ready.empty()) waker_.drain();
            still_blocked.clear();
            for (std::size_t i = 0; i < blocked.size(); ++i)
                (writable[i] ? ready : still_blocked).push_back(std::move(blocked[i]));
            blocked.swap(still_blocked);
            drop_stalled(blocked);
        }
        again.clear();
        for (auto& c : ready) {
            switch (flush(c)) {
            case Flush::done: break;
            case Flush::more: again.push_back(std::move(c)); break;
            case Flush::blocked: blocked.push_back(std::move(c)); break;
            }
        }
        ready.swap(again);
        again.clear();  // finished connections: no reference may outlive them while the writer sleeps
    }
}

}  // namespace hub
