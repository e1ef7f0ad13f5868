// Load generator: N clients join the relay from distinct loopback addresses;
// S of them send 64-byte texts in a closed loop (the next one when their own
// echo is back). Every client checks that it gets every message once, whole
// and in order. Prints one table row and one JSON line.
//
//   loadgen [--server IP] [--clients N] [--senders S] [--seconds D]
//           [--irc] [--port P] [--stuck | --expect-drop] [--pid P] [--label NAME] [--max-latency-ms L]
//           [--burst] [--tls]
// --burst opens every connection before any client joins, then joins them all.
// --tls: every client speaks TLS (the handshake is part of its join).
//
// One thread and one I/O context carry every client: a wakeup costs the same
// whatever the number of sockets, and nothing needs a lock.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "net/socket.h"
#include "protocol/messages.h"
#include "tls/context.h"
#include "tls/stream.h"

namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// Clients joining at once: a few hundred keep the relay's listen queue from
// overflowing (a dropped handshake is tried again only a second later) and
// stay within its bound on connections that have not joined. A client's slot
// goes to the next one once the relay first answers it (with --burst, once it
// is connected: the joins all come afterwards).
constexpr int connects_in_flight = 256;
// The reference IRC server keeps a short listen queue: more at once overflow
// it, and a client whose handshake it dropped can hang for a minute or more.
constexpr int irc_connects_in_flight = 4;
// Each client reads into a small buffer of its own, so that a wakeup costs
// one read and nothing more; a read that fills it goes on into a large one
// that all share (user lists come by the megabyte while everyone joins).
constexpr std::size_t read_size = 2048;
constexpr std::size_t drain_size = 1 << 18;

struct Options {
    std::string server = "127.0.0.1";
    int clients = 50;
    int senders = 4;
    double seconds = 10;
    bool stuck = false;  // one more client that never reads
    int pid = 0;         // the relay's process, for CPU and memory
    std::string label = "relay";
    double max_latency_ms = 0;  // > 0: a slower delivery is an error
    bool expect_drop = false;   // the stuck client must have been dropped by the end
    bool irc = false;           // speak IRC to an IRC server (the reference), one channel
    int port = 5000;
    bool burst = false;  // connect everyone, then join everyone
    bool tls = false;
};

struct Client {
    std::optional<tcp::socket> sock;
    std::unique_ptr<tls::Stream<tcp::socket>> tls;  // over sock, with --tls
    std::array<char, read_size> in;
    std::string name;
    std::string buffer;           // a line begun in an earlier read
    bool counting_users = false;  // instead: a user list, of which only its separators count
    bool answered = false;        // the server has written to it
    long semicolons = 0;
    std::deque<std::string> out;  // waiting to be written; the front one from out_at
    std::size_t out_at = 0;
    bool saw_last_join = false;
    std::vector<long> next_seq;  // per sender
    std::vector<char> members;   // IRC: who this client has seen in the channel
    long member_count = 0;
    long received = 0;
    // As a sender:
    long sent = 0;
};

// Fan-out latency, 10 µs buckets up to 2 s.
struct Histogram {
    static constexpr std::size_t buckets = 200000;
    std::vector<std::uint64_t> counts = std::vector<std::uint64_t>(buckets, 0);
    std::uint64_t total = 0;
    double max_ms = 0;
    void add(Clock::duration d) {
        double us = std::chrono::duration<double, std::micro>(d).count();
        max_ms = std::max(max_ms, us / 1000);
        counts[std::min<std::size_t>(static_cast<std::size_t>(us / 10), buckets - 1)]++;
        ++total;
    }
    double percentile_ms(double p) const {
        std::uint64_t want = static_cast<std::uint64_t>(p * static_cast<double>(total)), seen = 0;
        for (std::size_t i = 0; i < buckets; ++i)
            if ((seen += counts[i]) > want) return static_cast<double>(i) * 0.01;
        return max_ms;
    }
};

struct Stats {
    long errors = 0;
    std::string first_error;
    void fail(const std::string& what) {
        if (errors++ == 0) first_error = what;
    }
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--server") o.server = next();
        else if (a == "--clients") o.clients = std::stoi(next());
        else if (a == "--senders") o.senders = std::stoi(next());
        else if (a == "--seconds") o.seconds = std::stod(next());
        else if (a == "--stuck") o.stuck = true;
        else if (a == "--expect-drop") o.expect_drop = o.stuck = true;
        else if (a == "--pid") o.pid = std::stoi(next());
        else if (a == "--label") o.label = next();
        else if (a == "--irc") o.irc = true;
        else if (a == "--port") o.port = std::stoi(next());
        else if (a == "--burst") o.burst = true;
        else if (a == "--tls") o.tls = true;
        else if (a == "--max-latency-ms") o.max_latency_ms = std::stod(next());
    }
    return o;
}

std::string address_of(int i) { return "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); }

// Counts in blocks that a byte-wide counter can hold, which the compiler
// turns into vector code: user lists come by the gigabyte when a thousand join.
long count_of(std::string_view s, char ch) {
    long n = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t end = std::min(s.size(), i + 255);
        unsigned char block = 0;
        for (; i < end; ++i) block = static_cast<unsigned char>(block + (s[i] == ch));
        n += block;
    }
    return n;
}

std::string text_of(int sender, long seq) {
    std::string t = std::to_string(sender) + ":" + std::to_string(seq) + ":";
    t.resize(64, 'x');
    return t;
}

long rss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / 100.0;
}

class Load {
public:
    explicit Load(Options o) : o_(std::move(o)), sent_at_(static_cast<std::size_t>(o_.senders)) {}

    int run() {
        long rss_before = o_.pid ? rss_kib(o_.pid) : 0;
        auto join_start = Clock::now();
        if (!connect_all()) return 2;
        wait_until([&] { return joined_ == o_.clients; }, 60s);
        double join_s = std::chrono::duration<double>((joined_ == o_.clients ? joined_at_ : Clock::now()) - join_start).count();
        long rss_idle = o_.pid ? rss_kib(o_.pid) : 0;
        for (auto& c : clients_)
            if (!c.saw_last_join) stats_.fail(c.name + " never saw every join");

        double cpu_start = o_.pid ? cpu_seconds(o_.pid) : 0;
        run_start_ = last_delivery_ = Clock::now();
        for (int s = 0; s < o_.senders; ++s) send_next(s);
        auto stop_at = run_start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.seconds));
        wait_until([&] { return Clock::now() >= stop_at; }, stop_at - Clock::now() + 1s);
        sending_ = false;
        wait_until([&] { return deliveries_ >= deliveries_due_; }, 20s);
        double elapsed = std::max(1e-6, std::chrono::duration<double>(last_delivery_ - run_start_).count());
        double cpu = o_.pid ? (cpu_seconds(o_.pid) - cpu_start) / elapsed * 100 : 0;
        check_counts();
        if (o_.expect_drop && !stuck_was_dropped()) stats_.fail("the client that never reads was not dropped");
        if (o_.max_latency_ms > 0 && latency_.max_ms > o_.max_latency_ms)
            stats_.fail("a delivery took " + std::to_string(latency_.max_ms) + " ms");
        report(join_s, elapsed, cpu, rss_before, rss_idle);
        return stats_.errors == 0 ? 0 : 1;
    }

private:
    Client& client(int who) { return clients_[static_cast<std::size_t>(who)]; }

    bool connect_all() {
        std::error_code ec;
        auto found = tcp::resolver(io_).resolve(tcp::v4(), o_.server, std::to_string(o_.port), ec);
        if (ec || found.empty()) {
            std::fprintf(stderr, "cannot resolve %s: %s\n", o_.server.c_str(), ec.message().c_str());
            return false;
        }
        server_ = found.begin()->endpoint();
        if (o_.stuck && !connect_stuck()) return false;
        everyone_ = o_.clients + (o_.stuck ? 1 : 0);
        clients_.resize(static_cast<std::size_t>(o_.clients));
        for (int i = 0; i < o_.clients; ++i) {
            auto& c = client(i);
            c.name = "c" + std::to_string(i);
            c.next_seq.assign(static_cast<std::size_t>(o_.senders), 0);
            if (o_.irc) c.members.assign(static_cast<std::size_t>(o_.clients), 0);  // clients squared: 100 MB at 10,000
        }
        const int at_once = o_.irc ? irc_connects_in_flight : connects_in_flight;
        for (int i = 0; i < std::min(o_.clients, at_once); ++i) connect_next();
        wait_until([&] { return connected_ == o_.clients || !connect_error_.empty(); }, 60s);
        if (connected_ != o_.clients) {
            if (connect_error_.empty())
                connect_error_ = lost_ ? stats_.first_error : std::to_string(connected_) + " connections in 60 s";
            std::fprintf(stderr, "%s\n", connect_error_.c_str());
            return false;
        }
        // Every connection is open before the first join: the morning after a
        // restart, when a whole office comes back at once.
        if (o_.burst)
            for (int i = 0; i < o_.clients; ++i)
                if (!send_join(i)) {
                    std::fprintf(stderr, "%s\n", connect_error_.c_str());
                    return false;
                }
        return true;
    }

    // Blocking is fine here: nothing else runs yet.
    bool connect_stuck() {
        stuck_.emplace(io_);
        std::error_code ec;
        stuck_->open(tcp::v4(), ec);
        if (!ec) stuck_->bind(tcp::endpoint(asio::ip::make_address_v4("127.2.0.1"), 0), ec);
        if (!ec) stuck_->connect(server_, ec);
        if (!ec) asio::write(*stuck_, asio::buffer(proto::build_join("fermo")), ec);
        if (ec) std::fprintf(stderr, "the stuck client cannot connect: %s\n", ec.message().c_str());
        return !ec;
    }

    // Opens the next client's connection from its own address; each one that
    // ends opens the next, so that a fixed number are under way.
    void connect_next() {
        if (dialled_ == o_.clients || !connect_error_.empty()) return;
        int i = dialled_++;
        auto& sock = client(i).sock.emplace(io_);
        std::error_code ec;
        sock.open(tcp::v4(), ec);
        if (!ec) sock.bind(tcp::endpoint(asio::ip::make_address_v4(address_of(i)), 0), ec);
        if (ec) {
            connect_error_ = "client " + std::to_string(i) + " cannot connect: " + ec.message();
            return;
        }
        sock.async_connect(server_, [this, i](const std::error_code& ec) { connected(i, ec); });
    }

    void connected(int i, const std::error_code& ec) {
        if (ec) {
            if (connect_error_.empty()) connect_error_ = "client " + std::to_string(i) + " cannot connect: " + ec.message();
            return;
        }
        auto& sock = *client(i).sock;
        std::error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        sock.non_blocking(true, ignored);
        if (!o_.tls) return ready(i);
        auto& c = client(i);
        c.tls = std::make_unique<tls::Stream<tcp::socket>>(sock, tls_, tls::Role::client);
        c.tls->async_handshake([this, i](const std::error_code& failed) {
            if (!failed) return ready(i);
            if (connect_error_.empty())
                connect_error_ = "client " + std::to_string(i) + " handshake failed: " + failed.message();
        });
    }

    void ready(int i) {
        ++connected_;
        await_data(i);
        if (o_.burst) return connect_next();
        send_join(i);
    }

    bool send_join(int who) {
        if (send(who, join_message(client(who).name))) return true;
        connect_error_ = client(who).name + " cannot send its join";
        return false;
    }

    // Writes at once what the socket takes; the rest waits for room, behind
    // nothing else. False when the connection failed.
    bool send(int who, std::string bytes) {
        auto& c = client(who);
        c.out.push_back(std::move(bytes));
        return c.out.size() > 1 || flush(who);
    }

    bool flush(int who) {
        auto& c = client(who);
        while (!c.out.empty()) {
            const auto& front = c.out.front();
            std::error_code ec;
            auto rest = asio::buffer(front.data() + c.out_at, front.size() - c.out_at);
            std::size_t n = c.tls ? c.tls->write_some(rest, ec) : c.sock->write_some(rest, ec);
            if (ec == asio::error::would_block) {
                c.sock->async_wait(tcp::socket::wait_write, [this, who](const std::error_code& failed) {
                    if (failed || !flush(who)) stats_.fail(client(who).name + " cannot send");
                });
                return true;
            }
            if (ec) {
                c.out.clear();
                return false;
            }
            c.out_at += n;
            if (c.out_at == front.size()) {
                c.out.pop_front();
                c.out_at = 0;
            }
        }
        return true;
    }

    std::string join_message(const std::string& name) const {
        if (!o_.irc) return proto::build_join(name);
        return "NICK " + name + "\r\nUSER " + name + " 0 * :" + name + "\r\nJOIN #quorvo\r\n";
    }

    std::string chat_message(const std::string& name, const std::string& text) const {
        return o_.irc ? "PRIVMSG #quorvo :" + text + "\r\n" : proto::build_msg(name, text);
    }

    // IRC lines: answers PINGs, counts channel members, and turns a channel
    // message into (sender name, text). False for every other line.
    bool read_irc(int who, std::string_view line, std::string_view& from, std::string_view& text) {
        auto& c = clients_[static_cast<std::size_t>(who)];
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, 5) == "PING ") {
            send(who, "PONG " + std::string(line.substr(5)) + "\r\n");
            return false;
        }
        auto see = [&](std::string_view nick) {
            if (!nick.empty() && (nick[0] == '@' || nick[0] == '+')) nick.remove_prefix(1);
            if (nick.size() < 2 || nick[0] != 'c') return;
            int n = std::atoi(std::string(nick.substr(1)).c_str());
            if (n >= 0 && n < o_.clients && !c.members[static_cast<std::size_t>(n)]) {
                c.members[static_cast<std::size_t>(n)] = 1;
                if (++c.member_count == o_.clients) saw_everyone(c);
            }
        };
        auto space = line.find(' ');
        if (space == std::string_view::npos) return false;
        std::string_view prefix = line.substr(0, space), rest = line.substr(space + 1);
        std::string_view nick = prefix.substr(1, prefix.find('!') == std::string_view::npos ? 0 : prefix.find('!') - 1);
        if (rest.substr(0, 4) == "353 ") {
            auto names = rest.substr(rest.find(" :") + 2);
            for (std::size_t at = 0; at <= names.size();) {
                auto end = std::min(names.find(' ', at), names.size());
                see(names.substr(at, end - at));
                at = end + 1;
            }
        } else if (rest.substr(0, 5) == "JOIN ") {
            see(nick);
        } else if (rest.substr(0, 17) == "PRIVMSG #quorvo :") {
            from = nick;
            text = rest.substr(17);
            return true;
        }
        return false;
    }

    void saw_everyone(Client& c) {
        if (c.saw_last_join) return;
        c.saw_last_join = true;
        if (++joined_ == o_.clients) joined_at_ = Clock::now();
    }

    // Runs the clients until done(), a lost connection or the end of the time.
    // done() is asked after every handler, so it must cost little.
    template <class Done>
    void wait_until(Done done, Clock::duration limit) {
        auto deadline = Clock::now() + limit;
        for (auto now = Clock::now(); !done() && !lost_ && now < deadline; now = Clock::now())
            if (io_.run_one_for(std::min<Clock::duration>(deadline - now, 100ms)))
                while (!done() && !lost_ && io_.poll_one()) {
                }
    }

    void await_data(int who) {
        auto& c = client(who);
        auto got = [this, who](const std::error_code& ec, std::size_t n) {
            if (!ec) take(who, std::string_view(client(who).in.data(), n));
            if (ec || (n == read_size && !drain(who))) {
                stats_.fail(client(who).name + " was disconnected");
                lost_ = true;
                return;
            }
            await_data(who);
        };
        if (c.tls) c.tls->async_read_some(asio::buffer(c.in), std::move(got));
        else c.sock->async_read_some(asio::buffer(c.in), std::move(got));
    }

    // A read shorter than its buffer has taken all there was. False when the
    // connection ended.
    bool drain(int who) {
        for (;;) {
            std::error_code ec;
            auto& c = client(who);
            auto all = asio::buffer(drain_buf_.get(), drain_size);
            std::size_t n = c.tls ? c.tls->read_some(all, ec) : c.sock->read_some(all, ec);
            if (ec == asio::error::would_block) return true;
            if (ec) return false;
            take(who, std::string_view(drain_buf_.get(), n));
            if (n < drain_size) return true;
        }
    }

    // Handles the lines a read ends. A line read whole is taken where it
    // lies; a user list is counted as it comes and never kept, since there
    // are as many lists as joins and each one is as long as the office.
    void take(int who, std::string_view chunk) {
        auto& c = client(who);
        if (!c.answered && !chunk.empty()) {
            c.answered = true;
            if (!o_.burst) connect_next();
        }
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            bool ends = nl != std::string_view::npos;
            auto part = chunk.substr(0, nl);
            chunk.remove_prefix(ends ? nl + 1 : chunk.size());
            if (c.counting_users) {
                c.semicolons += count_of(part, ';');
            } else if (c.buffer.empty() && ends) {
                handle_line(who, part);
                continue;
            } else {
                // Only as much as tells a user list from the rest is kept of one.
                constexpr std::string_view list_head = proto::users_line_head;
                std::size_t head = std::min(part.size(), list_head.size() - std::min(c.buffer.size(), list_head.size()));
                c.buffer.append(part.substr(0, head));
                part.remove_prefix(head);
                if (!o_.irc && c.buffer == list_head) {
                    c.counting_users = true;
                    c.semicolons = count_of(part, ';');
                    c.buffer.clear();
                } else {
                    c.buffer.append(part);
                }
            }
            if (!ends) return;
            if (c.counting_users) {
                c.counting_users = false;
                if (c.semicolons + 1 == everyone_) saw_everyone(c);
            } else {
                handle_line(who, c.buffer);
                c.buffer.clear();
            }
        }
    }

    void handle_line(int who, std::string_view line) {
        auto& c = clients_[static_cast<std::size_t>(who)];
        std::string_view from, text;
        if (o_.irc) {
            if (!read_irc(who, line, from, text)) return;
        } else {
            // Joins run in parallel at the relay: a client is ready once a list holds everyone.
            if (proto::server_kind_of(line) == proto::ServerKind::users && count_of(line, ';') + 1 == everyone_)
                saw_everyone(c);
            auto msg = proto::view_relayed_msg(line);
            if (!msg) return;
            from = msg->sender;
            text = msg->text;
        }
        // Only messages of our own clients count; others may share the relay.
        if (from.size() < 2 || from[0] != 'c' || from.find_first_not_of("0123456789", 1) != std::string_view::npos) return;
        int sender = -1;
        long seq = -1;
        if (text.size() != 64 || std::sscanf(std::string(text).c_str(), "%d:%ld:", &sender, &seq) != 2 || sender < 0 ||
            sender >= o_.senders || text != text_of(sender, seq)) {
            stats_.fail(c.name + " got a broken message: " + std::string(line.substr(0, 80)));
            return;
        }
        auto& expected = c.next_seq[static_cast<std::size_t>(sender)];
        if (seq != expected) {
            stats_.fail(c.name + " expected " + std::to_string(expected) + " from sender " + std::to_string(sender) +
                        ", got " + std::to_string(seq));
            expected = seq;
        }
        ++expected;
        ++c.received;
        ++deliveries_;
        auto now = Clock::now();
        last_delivery_ = now;
        latency_.add(now - sent_at_[static_cast<std::size_t>(sender)][static_cast<std::size_t>(seq % 64)]);
        // The closed loop: the sender's own echo, or on IRC (no echo) the next client's copy.
        int witness = o_.irc ? (sender + 1) % o_.clients : sender;
        auto& s = clients_[static_cast<std::size_t>(sender)];
        if (who == witness && seq == s.sent - 1) {
            if (sending_) send_next(sender);
        }
    }

    void send_next(int sender) {
        auto& c = clients_[static_cast<std::size_t>(sender)];
        sent_at_[static_cast<std::size_t>(sender)][static_cast<std::size_t>(c.sent % 64)] = Clock::now();
        if (!send(sender, chat_message(c.name, text_of(sender, c.sent)))) stats_.fail(c.name + " cannot send");
        ++c.sent;
        deliveries_due_ += o_.irc ? o_.clients - 1 : o_.clients;
    }

    // Reads what the stuck client was sent until the relay's end of it shows.
    // False when it stays silent for a second, still connected.
    bool stuck_was_dropped() {
        stuck_heard_ = Clock::now();
        await_stuck();
        auto deadline = stuck_heard_ + 15s;
        for (auto now = Clock::now(); !stuck_ended_ && now < deadline && now - stuck_heard_ < 1s; now = Clock::now())
            io_.run_one_for(100ms);
        return stuck_ended_;
    }

    void await_stuck() {
        stuck_->async_read_some(asio::buffer(stuck_buf_), [this](const std::error_code& ec, std::size_t) {
            if (ec) {
                stuck_ended_ = true;
                return;
            }
            stuck_heard_ = Clock::now();
            await_stuck();
        });
    }

    long total_sent() const {
        long t = 0;
        for (int s = 0; s < o_.senders; ++s) t += clients_[static_cast<std::size_t>(s)].sent;
        return t;
    }

    // What client i must receive: everything, less its own messages on IRC.
    long expected_for(std::size_t i) const {
        long own = o_.irc && i < static_cast<std::size_t>(o_.senders) ? clients_[i].sent : 0;
        return total_sent() - own;
    }

    void check_counts() {
        for (std::size_t i = 0; i < clients_.size(); ++i)
            if (clients_[i].received != expected_for(i))
                stats_.fail(clients_[i].name + " received " + std::to_string(clients_[i].received) + " of " +
                            std::to_string(expected_for(i)));
    }

    void report(double join_s, double elapsed, double cpu, long rss_before, long rss_idle) {
        long deliveries = 0;
        for (auto& c : clients_) deliveries += c.received;
        double rate = static_cast<double>(deliveries) / elapsed;
        double per_client = o_.pid && o_.clients ? static_cast<double>(rss_idle - rss_before) / o_.clients : 0;
        std::printf("%-12s clients %5d senders %d  %10.0f deliveries/s  p50 %7.2f ms  p99 %7.2f ms  max %8.2f ms  "
                    "cpu %5.0f%%  rss %7ld KiB (%.1f KiB/client)  join %.2f s  errors %ld\n",
                    o_.label.c_str(), o_.clients, o_.senders, rate, latency_.percentile_ms(0.5),
                    latency_.percentile_ms(0.99), latency_.max_ms, cpu, rss_idle, per_client, join_s, stats_.errors);
        std::printf("{\"system\":\"%s\",\"clients\":%d,\"senders\":%d,\"messages\":%ld,\"deliveries\":%ld,"
                    "\"deliveries_per_s\":%.0f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f,\"cpu_pct\":%.1f,"
                    "\"rss_kib\":%ld,\"rss_per_client_kib\":%.2f,\"join_s\":%.3f,\"errors\":%ld}\n",
                    o_.label.c_str(), o_.clients, o_.senders, total_sent(), deliveries, rate, latency_.percentile_ms(0.5),
                    latency_.percentile_ms(0.99), latency_.max_ms, cpu, rss_idle, per_client, join_s, stats_.errors);
        if (stats_.errors) std::fprintf(stderr, "first error: %s\n", stats_.first_error.c_str());
    }

    Options o_;
    asio::io_context io_{1};  // one thread
    asio::executor_work_guard<asio::io_context::executor_type> running_ = asio::make_work_guard(io_);
    tcp::endpoint server_;
    tls::Context tls_ = tls::client_context();
    std::vector<Client> clients_;
    int dialled_ = 0, connected_ = 0;
    std::string connect_error_;
    int joined_ = 0;  // clients holding a list of everyone
    Clock::time_point joined_at_;
    long deliveries_ = 0, deliveries_due_ = 0;
    bool lost_ = false;  // a client was disconnected: waiting is over
    std::unique_ptr<char[]> drain_buf_{new char[drain_size]};
    std::optional<tcp::socket> stuck_;
    std::array<char, 65536> stuck_buf_{};
    Clock::time_point stuck_heard_;
    bool stuck_ended_ = false;
    long everyone_ = 0;
    std::vector<std::array<Clock::time_point, 64>> sent_at_;
    Clock::time_point run_start_, last_delivery_;
    bool sending_ = true;
    Histogram latency_;
    Stats stats_;
};

}  // namespace

int main(int argc, char** argv) {
    net::raise_descriptor_limit();
    return Load(parse(argc, argv)).run();
}
