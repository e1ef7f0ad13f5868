// Soak driver: N clients against one relay for a long time. A few of them
// (the chatters) stay joined and send numbered texts at a steady pace; all
// the others join and leave at random. Every client checks that it gets,
// once and in order, every message sent after it had its YOU, up to the
// moment it decides to leave (it waits for those before it goes).
//
// At each report the churn pauses until everyone is joined and the relay's
// user list holds exactly them; then the relay's memory, threads and
// descriptors are read from /proc, so every sample is of the same state.
// Samples after the warm-up must stay within the tolerance of the first one.
//
//   soak --pid P [--server IP] [--port P] [--clients N] [--chatters C]
//        [--warmup S] [--warmup-lines L] [--warmup-max S] [--seconds S] [--report S]
//        [--rate R] [--stay-ms M] [--away-ms M] [--tolerance PCT]
// The warm-up (chatters as fast as their copies come back) lasts at least
// --warmup seconds and until the relay has logged about --warmup-lines lines
// (joins, leaves, messages), so that its bounded log is full; --seconds is
// the soak proper after it, at --rate messages per second per chatter.
//
// One thread and one I/O context carry every client: nothing needs a lock.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "net/socket.h"
#include "protocol/messages.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// Messages a chatter may have on their way (sent, its own copy not back yet):
// the relay takes each read as one message, so two must never share a read.
constexpr long max_in_flight = 1;
// How long a leaving client may wait for what it is owed, and a report for
// everyone to be joined.
constexpr auto leave_limit = 15s;
constexpr auto settle_limit = 30s;

struct Options {
    std::string server = "127.0.0.1";
    int port = 5000;
    int pid = 0;
    int clients = 200;
    int chatters = 4;
    double seconds = 60;
    double warmup = 20;
    long warmup_lines = 0;
    double warmup_max = 300;
    double report = 60;
    double rate = 50;  // messages per second per chatter after the warm-up
    int stay_ms = 3000;
    int away_ms = 1000;
    double tolerance = 5;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string("0"); };
        if (a == "--server") o.server = next();
        else if (a == "--port") o.port = std::stoi(next());
        else if (a == "--pid") o.pid = std::stoi(next());
        else if (a == "--clients") o.clients = std::stoi(next());
        else if (a == "--chatters") o.chatters = std::stoi(next());
        else if (a == "--seconds") o.seconds = std::stod(next());
        else if (a == "--warmup") o.warmup = std::stod(next());
        else if (a == "--warmup-lines") o.warmup_lines = std::stol(next());
        else if (a == "--warmup-max") o.warmup_max = std::stod(next());
        else if (a == "--report") o.report = std::stod(next());
        else if (a == "--rate") o.rate = std::stod(next());
        else if (a == "--stay-ms") o.stay_ms = std::stoi(next());
        else if (a == "--away-ms") o.away_ms = std::stoi(next());
        else if (a == "--tolerance") o.tolerance = std::stod(next());
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            std::exit(2);
        }
    }
    return o;
}

std::string address_of(int i) { return "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); }

std::string text_of(long seq) {
    std::string t = std::to_string(seq) + ":";
    t.resize(64, 'x');
    return t;
}

struct Sample {
    long rss_kib = 0, threads = 0, fds = 0;
};

Sample sample_of(int pid) {
    Sample s;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
        if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
    }
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++s.fds;
    return s;
}

enum class State { away, connecting, joining, joined, leaving };

struct Client {
    int index = 0;
    std::optional<tcp::socket> sock;
    long connection = 0;  // counts its connections: a handler of an earlier one has nothing to do
    std::unique_ptr<asio::steady_timer> timer;
    std::array<char, 4096> in{};
    std::string partial;  // a line begun in an earlier read
    State state = State::away;
    std::string name;             // as the relay named it in YOU
    std::vector<long> floor;      // per chatter: every message from this one on is owed
    std::vector<long> next;       // per chatter: the next one expected; -1 before the first
    std::vector<long> owed_upto;  // leaving: what must be in before it goes
    Clock::time_point leave_since;
    long users_seen = -1;  // entries of the last user list
    // As a chatter:
    long sent = 0;
    long echoed = 0;
};

struct Counts {
    long joins = 0, leaves = 0, messages = 0, deliveries = 0, errors = 0;
};

class Soak {
public:
    explicit Soak(Options o) : o_(std::move(o)), rng_(std::random_device{}()) {}

    int run() {
        std::error_code ec;
        auto found = tcp::resolver(io_).resolve(tcp::v4(), o_.server, std::to_string(o_.port), ec);
        if (ec || found.empty()) {
            std::fprintf(stderr, "cannot resolve %s\n", o_.server.c_str());
            return 2;
        }
        server_ = found.begin()->endpoint();
        clients_.resize(static_cast<std::size_t>(o_.clients));
        for (int i = 0; i < o_.clients; ++i) {
            auto& c = client(i);
            c.index = i;
            c.timer = std::make_unique<asio::steady_timer>(io_);
            c.floor.assign(static_cast<std::size_t>(o_.chatters), 0);
            c.next.assign(static_cast<std::size_t>(o_.chatters), -1);
            c.owed_upto.assign(static_cast<std::size_t>(o_.chatters), 0);
        }
        // The chatters alone first fill the relay's log: a message costs four
        // deliveries instead of two hundred. Nobody sends before every
        // chatter knows who the others are.
        in_play_ = o_.chatters;
        if (!settle("the chatters' joins")) return finish();
        start_ = Clock::now();
        if (!fill_log()) return finish();
        in_play_ = o_.clients;
        if (!settle("everyone's first join")) return finish();
        start_ = Clock::now();
        quiet_ = false;
        for (int s = 0; s < o_.chatters; ++s) tick(s);
        churn();

        // The warm-up, then the soak proper for the time asked.
        bool warm = false;
        Clock::time_point warm_at;
        while (!fatal_) {
            auto now = Clock::now();
            if (warm && now - warm_at >= seconds(o_.seconds)) break;
            if (!warm && now - start_ >= seconds(o_.warmup_max)) {
                fail("the warm-up did not end within " + std::to_string(static_cast<int>(o_.warmup_max)) + " s");
                break;
            }
            auto until = now + seconds(o_.report);
            if (warm) until = std::min(until, warm_at + seconds(o_.seconds));
            run_until(until);
            if (fatal_) break;
            warm = report(warm);
            if (warm && warm_at == Clock::time_point()) warm_at = Clock::now();
        }
        return finish();
    }

private:
    Client& client(int i) { return clients_[static_cast<std::size_t>(i)]; }
    bool is_chatter(int i) const { return i < o_.chatters; }
    static Clock::duration seconds(double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    }

    void fail(const std::string& what) {
        ++period_.errors;
        if (total_errors_++ < 10) std::fprintf(stderr, "error: %s\n", what.c_str());
    }

    void run_until(Clock::time_point t) {
        for (auto now = Clock::now(); now < t && !fatal_; now = Clock::now()) io_.run_one_for(t - now);
    }

    template <class Done>
    bool run_while_not(Done done, Clock::duration limit) {
        auto deadline = Clock::now() + limit;
        for (auto now = Clock::now(); !done() && !fatal_ && now < deadline; now = Clock::now())
            io_.run_one_for(std::min<Clock::duration>(deadline - now, 100ms));
        return done();
    }

    // --- Joining and leaving -------------------------------------------------

    void dial(int i) {
        auto& c = client(i);
        c.state = State::connecting;
        c.partial.clear();
        c.users_seen = -1;
        auto& sock = c.sock.emplace(io_);
        long conn = ++c.connection;
        std::error_code ec;
        sock.open(tcp::v4(), ec);
        if (!ec) sock.set_option(tcp::socket::reuse_address(true), ec);
        if (!ec) sock.bind(tcp::endpoint(asio::ip::make_address_v4(address_of(i)), 0), ec);
        if (ec) {
            fail("client " + std::to_string(i) + " cannot open a socket: " + ec.message());
            fatal_ = true;
            return;
        }
        sock.async_connect(server_, [this, i, conn](std::error_code ec) {
            auto& c = client(i);
            if (c.connection != conn || !c.sock) return;
            if (ec) {
                fail("client " + std::to_string(i) + " cannot connect: " + ec.message());
                c.sock.reset();
                c.state = State::away;
                return away_for(i, 1000ms);
            }
            c.sock->set_option(tcp::no_delay(true), ec);
            c.state = State::joining;
            send(i, proto::build_join((is_chatter(i) ? "c" : "s") + std::to_string(i)));
            read(i);
        });
    }

    void joined(int i, std::string name) {
        auto& c = client(i);
        c.state = State::joined;
        c.name = std::move(name);
        ++period_.joins;
        for (int s = 0; s < o_.chatters; ++s) {
            c.floor[static_cast<std::size_t>(s)] = client(s).sent;
            c.next[static_cast<std::size_t>(s)] = -1;
        }
        if (is_chatter(i)) chatter_names_[c.name] = i;
        if (!holding_ && !is_chatter(i)) stay(i);
    }

    std::chrono::milliseconds around(int ms) {
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(ms / 4, ms * 7 / 4)(rng_));
    }

    void stay(int i) {
        auto& t = *client(i).timer;
        t.expires_after(around(o_.stay_ms));
        t.async_wait([this, i](std::error_code ec) {
            if (!ec && !holding_ && client(i).state == State::joined) begin_leave(i);
        });
    }

    void away_for(int i, Clock::duration d) {
        auto& t = *client(i).timer;
        t.expires_after(d);
        t.async_wait([this, i](std::error_code ec) {
            if (!ec && client(i).state == State::away) dial(i);
        });
    }

    bool fill_log() {
        for (int s = 0; s < o_.chatters; ++s) tick(s);
        auto began = Clock::now();
        bool ok = run_while_not([&] { return period_.messages + o_.chatters >= o_.warmup_lines; }, seconds(o_.warmup_max));
        // The last copies come back before anyone else joins.
        quiet_ = true;
        run_while_not([&] { return all_echoed(); }, 10s);
        std::printf("  fill: %ld messages among the chatters alone in %.1f s\n", period_.messages,
                    std::chrono::duration<double>(Clock::now() - began).count());
        std::fflush(stdout);
        logged_ = period_.messages + o_.chatters;
        total_.messages += period_.messages;
        total_.deliveries += period_.deliveries;
        period_ = {};
        if (!ok || !all_echoed()) fail("the chatters did not fill the relay's log within the warm-up's limit");
        return ok;
    }

    bool all_echoed() {
        for (int s = 0; s < o_.chatters; ++s)
            if (client(s).echoed != client(s).sent) return false;
        return true;
    }

    // Starts the churn again after a report: everyone is joined.
    void churn() {
        for (int i = o_.chatters; i < o_.clients; ++i)
            if (client(i).state == State::joined) stay(i);
    }

    void begin_leave(int i) {
        auto& c = client(i);
        c.state = State::leaving;
        c.leave_since = Clock::now();
        for (int s = 0; s < o_.chatters; ++s) c.owed_upto[static_cast<std::size_t>(s)] = client(s).sent;
        try_leave(i);
    }

    bool has_all_owed(const Client& c) const {
        for (std::size_t s = 0; s < c.owed_upto.size(); ++s) {
            long have = c.next[s] >= 0 ? c.next[s] : c.floor[s];
            if (have < c.owed_upto[s]) return false;
        }
        return true;
    }

    void try_leave(int i) {
        auto& c = client(i);
        if (c.state != State::leaving) return;
        if (!has_all_owed(c)) {
            if (Clock::now() - c.leave_since < leave_limit) return;
            fail(c.name + " still lacks messages sent while it was joined, " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(leave_limit).count()) +
                 " s after they were sent");
        }
        close(i);
        ++period_.leaves;
        if (holding_)
            dial(i);
        else
            away_for(i, around(o_.away_ms));
    }

    void close(int i) {
        auto& c = client(i);
        std::error_code ignored;
        c.sock->close(ignored);
        c.sock.reset();
        c.timer->cancel();
        c.state = State::away;
    }

    // --- Sending ---------------------------------------------------------------

    void send(int i, std::string bytes) {
        auto data = std::make_shared<std::string>(std::move(bytes));
        auto& c = client(i);
        asio::async_write(*c.sock, asio::buffer(*data), [this, i, data, conn = c.connection](std::error_code ec, std::size_t) {
            if (ec && client(i).connection == conn && client(i).sock)
                fail("client " + std::to_string(i) + " cannot send: " + ec.message());
        });
    }

    // A chatter sends at its pace (as fast as its copies come back during the
    // warm-up), never more than a few ahead of its own copy.
    void tick(int s) {
        auto& c = client(s);
        if (!quiet_ && c.state == State::joined && c.sent - c.echoed < max_in_flight) {
            send(s, proto::build_msg(c.name, text_of(c.sent)));
            ++c.sent;
            ++period_.messages;
        }
        if (!warm_ || o_.rate <= 0) return;  // the next one goes when its copy is back
        auto& t = *c.timer;
        t.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o_.rate)));
        t.async_wait([this, s](std::error_code ec) {
            if (!ec) tick(s);
        });
    }

    // --- Reading -----------------------------------------------------------------

    void read(int i) {
        auto& c = client(i);
        c.sock->async_read_some(asio::buffer(c.in), [this, i, conn = c.connection](std::error_code ec, std::size_t n) {
            auto& c = client(i);
            if (c.connection != conn || !c.sock) return;  // closed by its own leave
            if (ec) {
                fail((c.name.empty() ? "client " + std::to_string(i) : c.name) + " was dropped by the relay: " +
                     ec.message());
                close(i);
                if (is_chatter(i)) fatal_ = true;
                else away_for(i, 1000ms);
                return;
            }
            take(i, std::string_view(c.in.data(), n));
            if (c.connection == conn && c.sock) read(i);
        });
    }

    // Stops when a line ends this connection (a leave): the rest was of it.
    void take(int i, std::string_view chunk) {
        auto& c = client(i);
        for (long conn = c.connection; !chunk.empty() && c.connection == conn && c.sock;) {
            auto nl = chunk.find('\n');
            if (nl == std::string_view::npos) {
                c.partial.append(chunk);
                return;
            }
            if (c.partial.empty()) {
                line(i, chunk.substr(0, nl));
            } else {
                c.partial.append(chunk.substr(0, nl));
                line(i, c.partial);
                c.partial.clear();
            }
            chunk.remove_prefix(nl + 1);
        }
    }

    void line(int i, std::string_view l) {
        auto& c = client(i);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        auto kind = proto::server_kind_of(l);
        if (kind == proto::ServerKind::you) {
            if (c.state != State::joining) return fail("a second YOU for client " + std::to_string(i));
            auto you = proto::read_server_line(l);
            if (you.kind != proto::ServerKind::you) return fail("client " + std::to_string(i) + ": " + you.error);
            return joined(i, you.name);
        }
        if (c.state == State::joining) return fail("client " + std::to_string(i) + " got a line before its YOU");
        if (kind == proto::ServerKind::users) {
            c.users_seen = l.size() > proto::users_line_head.size() ? static_cast<long>(std::count(l.begin(), l.end(), ';')) + 1 : 0;
            return;
        }
        if (kind == proto::ServerKind::msg) message(i, l);
    }

    void message(int i, std::string_view line) {
        auto msg = proto::view_relayed_msg(line);
        if (!msg) return fail(client(i).name + " got a message without a sender");
        auto from = chatter_names_.find(std::string(msg->sender));
        if (from == chatter_names_.end()) return;  // not one of ours
        int s = from->second;
        std::string_view text = msg->text;
        long seq = -1;
        if (std::sscanf(std::string(text).c_str(), "%ld:", &seq) != 1 || text != text_of(seq))
            return fail(client(i).name + " got a broken message: " + std::string(text.substr(0, 70)));
        owe(i, s, seq);
        if (i == s) {
            client(s).echoed = seq + 1;
            if (!warm_ || o_.rate <= 0) tick(s);
        }
    }

    // Checks one delivery against what the client is owed.
    void owe(int i, int s, long seq) {
        auto& c = client(i);
        auto at = static_cast<std::size_t>(s);
        long& next = c.next[at];
        if (next < 0 && seq > c.floor[at])
            fail(c.name + " missed messages " + std::to_string(c.floor[at]) + ".." + std::to_string(seq - 1) + " of " +
                 client(s).name + ", sent after its YOU");
        else if (next >= 0 && seq != next)
            fail(c.name + " expected message " + std::to_string(next) + " of " + client(s).name + ", got " +
                 std::to_string(seq));
        next = seq + 1;
        ++period_.deliveries;
        if (c.state == State::leaving) try_leave(i);
    }

    // --- Reports -----------------------------------------------------------------

    // Everyone joined, and the relay's latest user list holds exactly them.
    bool settled() {
        for (int i = 0; i < in_play_; ++i) {
            auto& c = client(i);
            if (c.state == State::leaving) try_leave(c.index);
            if (c.state != State::joined) return false;
        }
        return client(0).users_seen == in_play_;
    }

    bool settle(const char* what) {
        holding_ = true;
        for (int i = 0; i < in_play_; ++i) {
            auto& c = client(i);
            if (c.state == State::away) {
                c.timer->cancel();
                dial(i);
            }
        }
        bool ok = run_while_not([&] { return settled(); }, settle_limit);
        if (!ok) {
            int joined = 0;
            for (auto& c : clients_) joined += c.state == State::joined;
            fail(std::string("not everyone was back for ") + what + " within 30 s: " + std::to_string(joined) + " of " +
                 std::to_string(o_.clients) + " joined, the relay lists " + std::to_string(client(0).users_seen));
            fatal_ = true;
        }
        // The relay closes a leaver's socket right after it takes it off the list.
        run_while_not([] { return false; }, 300ms);
        holding_ = false;
        return ok;
    }

    // Pauses the churn, samples the relay, prints the period's figures; the
    // first report after the warm-up gives the baseline. True once warm.
    bool report(bool was_warm) {
        if (!settle("a report")) return was_warm;
        Sample now = sample_of(o_.pid);
        double minutes = std::chrono::duration<double>(Clock::now() - start_).count() / 60;
        logged_ += period_.joins + period_.leaves + period_.messages;
        bool warm = was_warm || (Clock::now() - start_ >= seconds(o_.warmup) && logged_ >= o_.warmup_lines);
        const char* tag = !warm ? "warm-up" : !was_warm ? "baseline" : "";
        if (warm && !was_warm) base_ = now;
        if (was_warm) check_flat(now);
        std::printf("%6.2f min  rss %7ld KiB  threads %3ld  descriptors %4ld  joins %6ld  leaves %6ld  messages %7ld  "
                    "deliveries %9ld  errors %ld  %s\n",
                    minutes, now.rss_kib, now.threads, now.fds, period_.joins, period_.leaves, period_.messages,
                    period_.deliveries, period_.errors, tag);
        std::fflush(stdout);
        total_.joins += period_.joins;
        total_.leaves += period_.leaves;
        total_.messages += period_.messages;
        total_.deliveries += period_.deliveries;
        period_ = {};
        if (warm && !warm_) {
            warm_ = true;
            for (int s = 0; s < o_.chatters; ++s) client(s).timer->cancel();
            for (int s = 0; s < o_.chatters; ++s) tick(s);
        } else if (!warm_) {
            for (int s = 0; s < o_.chatters; ++s) tick(s);  // a copy may have come back during the pause
        }
        churn();
        return warm;
    }

    void check_flat(const Sample& now) {
        auto within = [&](const char* what, long base, long value) {
            if (std::abs(static_cast<double>(value - base)) > static_cast<double>(base) * o_.tolerance / 100)
                fail(std::string("the relay's ") + what + " went from " + std::to_string(base) + " to " +
                     std::to_string(value) + ", more than " + std::to_string(static_cast<int>(o_.tolerance)) + " %");
        };
        within("memory (KiB)", base_.rss_kib, now.rss_kib);
        within("threads", base_.threads, now.threads);
        within("descriptors", base_.fds, now.fds);
    }

    int finish() {
        for (auto& c : clients_)
            if (c.sock) close(c.index);
        std::printf("total: joins %ld  leaves %ld  messages %ld  deliveries %ld  errors %ld\n", total_.joins,
                    total_.leaves, total_.messages, total_.deliveries, total_errors_);
        return total_errors_ == 0 ? 0 : 1;
    }

    Options o_;
    std::mt19937 rng_;
    asio::io_context io_{1};
    tcp::endpoint server_;
    std::vector<Client> clients_;
    std::map<std::string, int, std::less<>> chatter_names_;
    Clock::time_point start_;
    Counts period_, total_;
    long total_errors_ = 0;
    long logged_ = 0;     // lines the relay has logged about, by our count
    int in_play_ = 0;     // clients 0..in_play_-1 take part
    bool quiet_ = false;  // the chatters send nothing
    Sample base_;
    bool holding_ = false;
    bool warm_ = false;
    bool fatal_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    net::raise_descriptor_limit();
    Options o = parse(argc, argv);
    if (o.pid <= 0 || o.chatters < 1 || o.clients <= o.chatters) {
        std::fprintf(stderr, "usage: soak --pid RELAY_PID [--clients N] [--chatters C] [--seconds S] ...\n");
        return 2;
    }
    return Soak(o).run();
}
