/*
 * Runs a group of chat clients on one background thread and checks the texts the relay passes
 * between them. The constructor starts run(), which connects every client, sends the joins, starts
 * a chain of reads per client and then alternates between rounds of sending and running the
 * io_context. The calling thread steers and watches it through the atomics sending_ and joined_
 * and the mutex-guarded fault_. finish() clears sending_, joins the thread and returns the first
 * fault.
 */
#include "chatters.h"

#include "protocol/messages.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto pace = 200ms;          // between two texts of one sender: a busy office
constexpr auto max_latency = 1000ms;  // what a chatting office still calls instant

struct Chatter {
    std::optional<asio::ip::tcp::socket> sock;
    std::array<char, 65536> in;
    std::string buffer;
    bool has_you = false;
    // Sized to the number of clients before any read starts; each slot catches up with that
    // sender's `sent` once all its texts have arrived here.
    std::vector<long> next;  // per sender: the number of the next text
    // As a sender: one text at a time, the next once its echo is back (the
    // relay takes each read as one message, so two texts must not meet in one).
    long sent = 0;
    // Starts true so that the first round sends; cleared at each send and set again when take()
    // sees the client's own text.
    bool echoed = true;
    std::vector<Clock::time_point> sent_at;
};

std::string name_of(int i) { return "chat" + std::to_string(i); }

}  // namespace

Chatters::Chatters(std::string server, int count) : server_(std::move(server)), count_(count) {
    thread_ = std::thread([this] { run(); });
}

// run() uses the members, so it has to end before they go, and destroying a joinable std::thread
// would terminate the program. After finish() nothing is left to join.
Chatters::~Chatters() {
    sending_ = false;
    if (thread_.joinable()) thread_.join();
}

bool Chatters::joined(int timeout_ms) {
    // A run that failed early shows here only as a count that stays short, so the wait then lasts
    // until its deadline.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (joined_ < count_ && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return joined_ == count_;
}

std::string Chatters::finish() {
    sending_ = false;
    if (thread_.joinable()) thread_.join();
    std::lock_guard g(fault_lock_);
    return fault_;
}

void Chatters::fail(const std::string& what) {
    std::lock_guard g(fault_lock_);
    if (fault_.empty()) fault_ = what;
}

void Chatters::run() {
    // Every socket on this thread's own context: the thread alone runs it.
    asio::io_context io(1);
    // Declared after io, so the sockets are destroyed before the context they belong to. Never
    // resized: pending reads write into the elements' buffers.
    std::vector<Chatter> cs(static_cast<std::size_t>(count_));
    bool over = false;  // a fault ends the run at once
    auto stop = [&](const std::string& what) {
        fail(what);
        over = true;
        io.stop();
    };
    std::error_code bad;
    auto server = asio::ip::make_address_v4(server_, bad);
    if (bad) return fail("no address: " + server_);
    int connected = 0;
    for (int i = 0; i < count_; ++i) {
        auto& c = cs[static_cast<std::size_t>(i)];
        c.next.assign(cs.size(), 0);
        auto& sock = c.sock.emplace(io);
        std::error_code ec;
        sock.open(asio::ip::tcp::v4(), ec);
        if (!ec) sock.bind({asio::ip::make_address_v4("127.4.0." + std::to_string(i + 1)), 0}, ec);
        if (ec) return fail(name_of(i) + " cannot connect: " + ec.message());
        sock.async_connect({server, 5000}, [&, i](const std::error_code& e) {
            if (e) return stop(name_of(i) + " cannot connect: " + e.message());
            std::error_code ignored;
            cs[static_cast<std::size_t>(i)].sock->set_option(asio::ip::tcp::no_delay(true), ignored);
            ++connected;
        });
    }
    // Short slices, so that a fault, the count and the deadline are looked at again even when no
    // handler runs.
    for (auto until = Clock::now() + 5s; !over && connected < count_ && Clock::now() < until;) io.run_one_for(100ms);
    if (over) return;
    if (connected < count_) return fail(std::to_string(count_ - connected) + " chatters not connected within 5 s");

    // Texts are a few bytes each: a blocking write never waits for room.
    auto write = [&](int i, const std::string& bytes) {
        std::error_code ec;
        asio::write(*cs[static_cast<std::size_t>(i)].sock, asio::buffer(bytes), ec);
        return !ec;
    };
    for (int i = 0; i < count_; ++i)
        if (!write(i, proto::build_join(name_of(i)))) return fail(name_of(i) + " cannot send its join");

    // What one read brought to chatter i; false on a fault.
    auto take = [&](std::size_t i) {
        auto& c = cs[i];
        std::size_t start = 0;
        // Takes whole lines only. With "ab\ncd" in the buffer, nl is 2 and start becomes 3, so the
        // erase at the end leaves "cd" for the next read to complete.
        for (std::size_t nl; (nl = c.buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = c.buffer.substr(start, nl - start);
            if (!c.has_you) {
                auto you = proto::read_server_line(line);
                if (you.kind != proto::ServerKind::you || you.name != name_of(static_cast<int>(i)))
                    return stop(name_of(static_cast<int>(i)) + "'s first line: " + line);
                c.has_you = true;
                // Counted once per client, as has_you guards it. The first text waits until this
                // reaches count_, so no client misses one.
                ++joined_;
                continue;
            }
            int sender = -1;
            long seq = -1;
            auto msg = proto::view_relayed_msg(line);
            if (!msg || !msg->sender.starts_with("chat") ||
                std::sscanf(std::string(msg->text).c_str(), "%d:%ld", &sender, &seq) != 2)
                continue;
            // sscanf ignores what follows the number: "3:17x" scans as 3 and 17, but rebuilds as
            // "3:17" and so counts as broken. The range check must come before sender is used as
            // an index.
            if (sender < 0 || sender >= count_ || msg->sender != name_of(sender) ||
                msg->text != std::to_string(sender) + ":" + std::to_string(seq))
                return stop("broken text: " + line);
            // One comparison finds loss, repeats and wrong order: with 5 expected, a 6 means a
            // text is missing and a 4 has come before.
            auto& expected = c.next[static_cast<std::size_t>(sender)];
            if (seq != expected)
                return stop(name_of(static_cast<int>(i)) + " expected " + std::to_string(expected) + " from " +
                            name_of(sender) + ", got " + std::to_string(seq));
            ++expected;
            if (static_cast<int>(i) == sender) c.echoed = true;
            // sent_at holds the time its round began, so this also covers the writes made earlier
            // in that round.
            auto took = Clock::now() - cs[static_cast<std::size_t>(sender)].sent_at[static_cast<std::size_t>(seq)];
            if (took > max_latency)
                return stop(line + " took " +
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                            " ms to " + name_of(static_cast<int>(i)));
        }
        c.buffer.erase(0, start);
    };
    // Each read starts the next one only after its bytes are handled, so a client has one read
    // pending at a time and its buffer is never overwritten early.
    std::function<void(std::size_t)> await = [&](std::size_t i) {
        auto& c = cs[i];
        c.sock->async_read_some(asio::buffer(c.in), [&, i](const std::error_code& ec, std::size_t n) {
            if (over) return;
            if (ec) return stop(name_of(static_cast<int>(i)) + " was disconnected");
            cs[i].buffer.append(cs[i].in.data(), n);
            take(i);
            if (!over) await(i);
        });
    };
    io.restart();  // it ran out of work once every connect had ended
    for (std::size_t i = 0; i < cs.size(); ++i) await(i);

    auto next_round = Clock::now();
    auto quiet_since = Clock::time_point::max();
    for (;;) {
        auto now = Clock::now();
        bool everyone = joined_ == count_;
        if (sending_ && everyone && now >= next_round) {
            for (int s = 0; s < count_; ++s) {
                auto& c = cs[static_cast<std::size_t>(s)];
                if (!c.echoed) continue;
                c.echoed = false;
                c.sent_at.push_back(now);
                if (!write(s, proto::build_msg(name_of(s), std::to_string(s) + ":" + std::to_string(c.sent++))))
                    return fail(name_of(s) + " cannot send");
            }
            // Counted from this round's own time: a late round moves the later ones back instead
            // of causing a burst.
            next_round = now + pace;
        }
        if (!sending_ && quiet_since == Clock::time_point::max()) quiet_since = now;
        // After the last texts: wait until each has come everywhere, at most 2 s.
        if (!sending_) {
            // Every receiver is compared with every sender: if client 4 sent 12 texts, each
            // next[4] must be 12. When nothing was sent, all are 0 and the run ends at once.
            bool all_in = true;
            for (const auto& c : cs)
                for (int s = 0; s < count_; ++s)
                    if (c.next[static_cast<std::size_t>(s)] != cs[static_cast<std::size_t>(s)].sent) all_in = false;
            if (all_in) return;
            if (now - quiet_since > 2s) return fail("texts still missing 2 s after the last was sent");
        }
        io.run_for(20ms);
        if (over) return;
    }
}

}  // namespace testing_support
