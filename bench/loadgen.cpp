// Load generator: N clients join the relay from distinct loopback addresses;
// S of them send 64-byte texts in a closed loop (the next one when their own
// echo is back). Every client checks that it gets every message once, whole
// and in order. Prints one table row and one JSON line.
//
//   loadgen [--server IP] [--clients N] [--senders S] [--seconds D]
//           [--irc] [--port P] [--stuck | --expect-drop] [--pid P] [--label NAME] [--max-latency-ms L]
//           [--burst]
// --burst opens every connection before any client joins, then joins them all.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"

namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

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
};

struct Client {
    net::Socket sock;
    std::string name;
    std::string buffer;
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
        else if (a == "--max-latency-ms") o.max_latency_ms = std::stod(next());
    }
    return o;
}

std::string address_of(int i) { return "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); }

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
        wait_until([&] { return everyone_joined(); }, 60s);
        double join_s = std::chrono::duration<double>(Clock::now() - join_start).count();
        long rss_idle = o_.pid ? rss_kib(o_.pid) : 0;
        for (auto& c : clients_)
            if (!c.saw_last_join) stats_.fail(c.name + " never saw every join");

        double cpu_start = o_.pid ? cpu_seconds(o_.pid) : 0;
        run_start_ = last_delivery_ = Clock::now();
        for (int s = 0; s < o_.senders; ++s) send_next(s);
        auto stop_at = run_start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.seconds));
        wait_until([&] { return Clock::now() >= stop_at; }, stop_at - Clock::now() + 1s);
        sending_ = false;
        wait_until([&] { return all_delivered(); }, 20s);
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
    bool connect_all() {
        if (o_.stuck) {
            auto r = net::tcp_connect_from("127.2.0.1", o_.server, 5000);
            if (r.kind != net::ConnectError::none || !net::send_all(r.sock, "JOIN|fermo")) {
                std::fprintf(stderr, "the stuck client cannot connect: %s\n", r.text.c_str());
                return false;
            }
            stuck_ = std::move(r.sock);
        }
        clients_.resize(static_cast<std::size_t>(o_.clients));
        for (int i = 0; i < o_.clients; ++i) {
            auto& c = clients_[static_cast<std::size_t>(i)];
            c.name = "c" + std::to_string(i);
            c.next_seq.assign(static_cast<std::size_t>(o_.senders), 0);
            c.members.assign(static_cast<std::size_t>(o_.clients), 0);
            auto r = net::tcp_connect_from(address_of(i), o_.server, o_.port);
            if (r.kind != net::ConnectError::none) {
                std::fprintf(stderr, "client %d cannot connect: %s\n", i, r.text.c_str());
                return false;
            }
            c.sock = std::move(r.sock);
            socks_.push_back(c.sock.native());
            if (!o_.burst && !send_join(c)) return false;
        }
        // Every connection is open before the first join: the morning after a
        // restart, when a whole office comes back at once.
        if (o_.burst)
            for (auto& c : clients_)
                if (!send_join(c)) return false;
        everyone_ = o_.clients + (o_.stuck ? 1 : 0);
        return true;
    }

    bool send_join(Client& c) {
        if (net::send_all(c.sock, join_message(c.name))) return true;
        std::fprintf(stderr, "%s cannot send its join\n", c.name.c_str());
        return false;
    }

    std::string join_message(const std::string& name) const {
        if (!o_.irc) return "JOIN|" + name;
        return "NICK " + name + "\r\nUSER " + name + " 0 * :" + name + "\r\nJOIN #quorvo\r\n";
    }

    std::string chat_message(const std::string& name, const std::string& text) const {
        return o_.irc ? "PRIVMSG #quorvo :" + text + "\r\n" : "MSG|" + name + "|" + text;
    }

    // IRC lines: answers PINGs, counts channel members, and turns a channel
    // message into (sender name, text). False for every other line.
    bool read_irc(int who, std::string_view line, std::string_view& from, std::string_view& text) {
        auto& c = clients_[static_cast<std::size_t>(who)];
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, 5) == "PING ") {
            net::send_all(c.sock, "PONG " + std::string(line.substr(5)) + "\r\n");
            return false;
        }
        auto see = [&](std::string_view nick) {
            if (!nick.empty() && (nick[0] == '@' || nick[0] == '+')) nick.remove_prefix(1);
            if (nick.size() < 2 || nick[0] != 'c') return;
            int n = std::atoi(std::string(nick.substr(1)).c_str());
            if (n >= 0 && n < o_.clients && !c.members[static_cast<std::size_t>(n)]) {
                c.members[static_cast<std::size_t>(n)] = 1;
                if (++c.member_count == o_.clients) c.saw_last_join = true;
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

    bool everyone_joined() const {
        return std::all_of(clients_.begin(), clients_.end(), [](const Client& c) { return c.saw_last_join; });
    }

    // Reads whatever arrives until done() or the time is up.
    template <class Done>
    void wait_until(Done done, Clock::duration limit) {
        auto deadline = Clock::now() + limit;
        std::vector<char> readable;
        char buf[65536];
        while (!done() && Clock::now() < deadline) {
            if (!net::wait_readable_any(socks_, readable, 100)) break;
            for (std::size_t i = 0; i < socks_.size(); ++i) {
                if (!readable[i]) continue;
                long n = net::recv_some(clients_[i].sock, buf, sizeof buf);
                if (n <= 0) {
                    stats_.fail(clients_[i].name + " was disconnected");
                    return;
                }
                clients_[i].buffer.append(buf, static_cast<std::size_t>(n));
                take_lines(static_cast<int>(i));
            }
        }
    }

    void take_lines(int who) {
        auto& c = clients_[static_cast<std::size_t>(who)];
        std::size_t start = 0, nl;
        while ((nl = c.buffer.find('\n', start)) != std::string::npos) {
            handle_line(who, std::string_view(c.buffer).substr(start, nl - start));
            start = nl + 1;
        }
        c.buffer.erase(0, start);
    }

    void handle_line(int who, std::string_view line) {
        auto& c = clients_[static_cast<std::size_t>(who)];
        std::string_view from, text;
        if (o_.irc) {
            if (!read_irc(who, line, from, text)) return;
        } else {
            // Joins run in parallel at the relay: a client is ready once a list holds everyone.
            if (line.substr(0, 6) == "USERS|" && std::count(line.begin(), line.end(), ';') + 1 == everyone_)
                c.saw_last_join = true;
            if (line.substr(0, 4) != "MSG|") return;
            auto bar = line.find('|', 4);
            from = line.substr(4, bar == std::string_view::npos ? 0 : bar - 4);
            text = bar == std::string_view::npos ? std::string_view() : line.substr(bar + 1);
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
        if (!net::send_all(c.sock, chat_message(c.name, text_of(sender, c.sent)))) stats_.fail(c.name + " cannot send");
        ++c.sent;
    }

    // Reads what the stuck client was sent until the relay's end of it shows.
    bool stuck_was_dropped() {
        char buf[65536];
        auto deadline = Clock::now() + 15s;
        while (Clock::now() < deadline && net::wait_readable(stuck_, 1000)) {
            long n = net::recv_some(stuck_, buf, sizeof buf);
            if (n <= 0) return true;
        }
        return false;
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

    bool all_delivered() const {
        for (std::size_t i = 0; i < clients_.size(); ++i)
            if (clients_[i].received != expected_for(i)) return false;
        return true;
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
    std::vector<Client> clients_;
    std::vector<net::NativeSocket> socks_;
    net::Socket stuck_;
    long everyone_ = 0;
    std::vector<std::array<Clock::time_point, 64>> sent_at_;
    Clock::time_point run_start_, last_delivery_;
    bool sending_ = true;
    Histogram latency_;
    Stats stats_;
};

}  // namespace

int main(int argc, char** argv) {
    net::startup();
    net::raise_descriptor_limit();
    return Load(parse(argc, argv)).run();
}
