#include "chatters.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "net/socket.h"

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto pace = 200ms;          // between two texts of one sender: a busy office
constexpr auto max_latency = 1000ms;  // what a chatting office still calls instant

struct Chatter {
    net::Socket sock;
    std::string buffer;
    bool has_you = false;
    std::vector<long> next;  // per sender: the number of the next text
    // As a sender: one text at a time, the next once its echo is back (the
    // relay takes each read as one message, so two texts must not meet in one).
    long sent = 0;
    bool echoed = true;
    std::vector<Clock::time_point> sent_at;
};

std::string name_of(int i) { return "chat" + std::to_string(i); }

}  // namespace

Chatters::Chatters(std::string server, int count) : server_(std::move(server)), count_(count) {
    thread_ = std::thread([this] { run(); });
}

Chatters::~Chatters() {
    sending_ = false;
    if (thread_.joinable()) thread_.join();
}

bool Chatters::joined(int timeout_ms) {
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
    std::vector<Chatter> cs(static_cast<std::size_t>(count_));
    std::vector<net::NativeSocket> socks;
    for (int i = 0; i < count_; ++i) {
        auto& c = cs[static_cast<std::size_t>(i)];
        auto r = net::tcp_connect_from("127.4.0." + std::to_string(i + 1), server_, 5000);
        if (r.kind != net::ConnectError::none || !net::send_all(r.sock, "JOIN|" + name_of(i)))
            return fail(name_of(i) + " cannot connect: " + r.text);
        c.sock = std::move(r.sock);
        c.next.assign(cs.size(), 0);
        socks.push_back(c.sock.native());
    }
    auto next_round = Clock::now();
    auto quiet_since = Clock::time_point::max();
    std::vector<char> readable;
    char buf[65536];
    for (;;) {
        auto now = Clock::now();
        bool everyone = joined_ == count_;
        if (sending_ && everyone && now >= next_round) {
            for (int s = 0; s < count_; ++s) {
                auto& c = cs[static_cast<std::size_t>(s)];
                if (!c.echoed) continue;
                c.echoed = false;
                c.sent_at.push_back(now);
                if (!net::send_all(c.sock, "MSG|" + name_of(s) + "|" + std::to_string(s) + ":" + std::to_string(c.sent++)))
                    return fail(name_of(s) + " cannot send");
            }
            next_round = now + pace;
        }
        if (!sending_ && quiet_since == Clock::time_point::max()) quiet_since = now;
        // After the last texts: wait until each has come everywhere, at most 2 s.
        if (!sending_) {
            bool all_in = true;
            for (const auto& c : cs)
                for (int s = 0; s < count_; ++s)
                    if (c.next[static_cast<std::size_t>(s)] != cs[static_cast<std::size_t>(s)].sent) all_in = false;
            if (all_in) return;
            if (now - quiet_since > 2s) return fail("texts still missing 2 s after the last was sent");
        }
        if (!net::wait_readable_any(socks, readable, 20)) return fail("poll failed");
        for (std::size_t i = 0; i < cs.size(); ++i) {
            if (!readable[i]) continue;
            auto& c = cs[i];
            long n = net::recv_some(c.sock, buf, sizeof buf);
            if (n <= 0) return fail(name_of(static_cast<int>(i)) + " was disconnected");
            c.buffer.append(buf, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t nl; (nl = c.buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
                std::string line = c.buffer.substr(start, nl - start);
                if (!c.has_you) {
                    if (!line.starts_with("YOU|" + name_of(static_cast<int>(i)) + "|"))
                        return fail(name_of(static_cast<int>(i)) + "'s first line: " + line);
                    c.has_you = true;
                    ++joined_;
                    continue;
                }
                int sender = -1;
                long seq = -1;
                if (!line.starts_with("MSG|chat") || std::sscanf(line.c_str(), "MSG|chat%*d|%d:%ld", &sender, &seq) != 2)
                    continue;
                if (sender < 0 || sender >= count_ || line != "MSG|" + name_of(sender) + "|" + std::to_string(sender) +
                                                                  ":" + std::to_string(seq))
                    return fail("broken text: " + line);
                auto& expected = c.next[static_cast<std::size_t>(sender)];
                if (seq != expected)
                    return fail(name_of(static_cast<int>(i)) + " expected " + std::to_string(expected) + " from " +
                                name_of(sender) + ", got " + std::to_string(seq));
                ++expected;
                if (static_cast<int>(i) == sender) c.echoed = true;
                auto took = Clock::now() - cs[static_cast<std::size_t>(sender)].sent_at[static_cast<std::size_t>(seq)];
                if (took > max_latency)
                    return fail(line + " took " +
                                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                                " ms to " + name_of(static_cast<int>(i)));
            }
            c.buffer.erase(0, start);
        }
    }
}

}  // namespace testing_support
