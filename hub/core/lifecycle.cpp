// Starting and stopping the relay, its I/O threads, accepting connections, the beacon.
#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include "hub/core/sessions.h"
#include "net/socket.h"
#include "protocol/text.h"

namespace hub {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Engine {
    Engine(RelayState& hub, std::uint64_t run, unsigned threads)
        : hub(hub), run(run), io(static_cast<int>(threads)), work(io.get_executor()), strand(io.get_executor()),
          acceptor(strand), accept_retry(strand), spare(strand), beacon(strand), beacon_timer(strand), sweep_timer(strand) {}
    ~Engine() { shut_down(); }

    void shut_down();

    RelayState& hub;
    const std::uint64_t run;
    // Before io: connections leave it as io's last handlers let go of them.
    ConnectionList conns;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    // The listener, the beacon and the stall sweep take turns on this one.
    Strand strand;
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer accept_retry;
    // A descriptor kept in reserve: out of descriptors, it is let go for a
    // moment to take a waiting connection and refuse it.
    asio::ip::udp::socket spare;
    asio::ip::udp::socket beacon;
    asio::steady_timer beacon_timer;
    std::string beacon_text;
    asio::steady_timer sweep_timer;
    std::atomic<bool> stopped{false};
    std::vector<std::thread> pool;
};

namespace {

// Connections taken from the listen queue in one turn.
constexpr int accepts_per_turn = 64;
// How often the writes that made no progress are looked at.
constexpr auto sweep_interval = 1s;
// The beacon: first after half a second, then every 300 ms.
constexpr auto beacon_delay = 500ms;
constexpr auto beacon_interval = 300ms;

// One I/O thread per processor the relay may run on, less one for the
// console and the rest of the machine. Measured on two processors shared
// with a busy program, a second I/O thread only took turns with the two of
// them: with one, more deliveries at 50 to 1,000 clients, and at 50 the
// slowest hundredth of them in 1 ms instead of 6. On one processor, one thread.
unsigned pool_size(const RelayState& hub) {
    if (hub.io_threads > 0) return hub.io_threads;
    return std::max(1u, net::usable_processors() - 1);
}

void thread_ended(RelayState& hub) {
    std::lock_guard g(hub.threads_lock);
    --hub.live_threads;
    hub.threads_done.notify_all();
}

// An I/O thread. Handlers keep their errors to themselves; this is the last resort.
void serve(Engine& e) {
    for (;;) {
        try {
            e.io.run();
            break;
        } catch (const std::exception&) {
        }
    }
    thread_ended(e.hub);
}

bool start_thread(Engine& e) {
    {
        std::lock_guard g(e.hub.threads_lock);
        ++e.hub.live_threads;
    }
    try {
        e.pool.emplace_back([&e] { serve(e); });
        return true;
    } catch (const std::exception&) {
        thread_ended(e.hub);
        return false;
    }
}

// False when not even one thread could start.
bool start_threads(Engine& e) {
    for (unsigned i = 0; i < pool_size(e.hub); ++i)
        if (!start_thread(e)) break;
    return !e.pool.empty();
}

enum class Refusal { none, address_bound, total_bound, no_resources };

std::string reason_text(Refusal why, const std::string& ip) {
    switch (why) {
    case Refusal::address_bound: return "troppe in attesa [" + ip + "]";
    case Refusal::total_bound: return "troppe in attesa in totale";
    default: return "risorse di sistema esaurite";
    }
}

// Logs why connections are being refused, at most once a refusal_log_interval.
void log_refusal(RelayState& hub, std::uint64_t run, Refusal why, const std::string& ip) {
    auto now = Clock::now();
    {
        std::lock_guard g(hub.joining.lock);
        auto& last = hub.joining.refusal_logged;
        if (last && now - *last < refusal_log_interval) return;
        last = now;
    }
    RunScope in(hub, run);
    if (in) log(hub, system_entry("CONNESSIONI RIFIUTATE: " + reason_text(why, ip), proto::now()));
}

// Counts a connection from ip among those that have not joined, unless that
// passes a bound.
Refusal admit_joining(RelayState& hub, const std::string& ip) {
    std::lock_guard g(hub.joining.lock);
    auto& j = hub.joining;
    auto it = j.per_address.find(ip);
    int from_ip = it == j.per_address.end() ? 0 : it->second;
    if (from_ip >= max_joining_per_address) return Refusal::address_bound;
    if (j.count >= max_joining) return Refusal::total_bound;
    ++j.per_address[ip];
    ++j.count;
    return Refusal::none;
}

// One admission from ip fewer.
void give_back(RelayState& hub, const std::string& ip) {
    std::lock_guard g(hub.joining.lock);
    auto& j = hub.joining;
    auto count = j.per_address.find(ip);
    if (count != j.per_address.end() && --count->second <= 0) j.per_address.erase(count);
    --j.count;
}

// Closes s with a reset: nothing of it lingers (no TIME_WAIT), which keeps a
// refusal cheap when connections pour in.
template <class Socket>
void close_with_reset(Socket& s) {
    std::error_code ignored;
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
}

// Hands an accepted connection to a session of its own, or closes it. A
// refusal costs as little as can be: connections may pour in.
void take_connection(Engine& e, StrandSocket sock) {
    std::error_code ec;
    auto remote = sock.remote_endpoint(ec);
    if (ec) return;  // gone already
    net::Peer peer{remote.address().to_string(), remote.port()};
    if (Refusal why = admit_joining(e.hub, peer.ip); why != Refusal::none) {
        close_with_reset(sock);
        log_refusal(e.hub, e.run, why, peer.ip);
        return;
    }
    // Writes are tried at once on the connection's strand and waited for only when the socket is full.
    sock.non_blocking(true, ec);
    if (ec) {
        give_back(e.hub, peer.ip);
        return close_with_reset(sock);
    }
    net::enable_keepalive(sock.native_handle());
    // Every write is a whole message or a batch of them: waiting to merge
    // small writes (and for delayed acknowledgements) only adds latency.
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    ConnPtr conn;
    try {
        conn = std::make_shared<Connection>(std::move(sock), peer, e.conns);  // moves sock only once made
    } catch (const std::exception&) {
        give_back(e.hub, peer.ip);
        throw;
    }
    conn->joining = true;
    if (!e.conns.add(conn.get())) return leave_joining(e.hub, *conn);  // the run is stopping
    try {
        start_session(e.hub, conn, e.run);
    } catch (const std::exception&) {
        // Nothing of the session began: no other handler uses the socket yet.
        leave_joining(e.hub, *conn);
        std::error_code ignored;
        conn->sock.close(ignored);
    }
}

bool out_of_resources(const std::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

void keep_spare(Engine& e) {
    std::error_code ignored;
    if (!e.spare.is_open()) e.spare.open(asio::ip::udp::v4(), ignored);
}

// Out of descriptors: the connections waiting to be taken are refused at
// once, each through the reserve descriptor, rather than left to fill the
// listen queue and hang their clients until descriptors are free again.
void refuse_waiting(Engine& e) {
    std::error_code ec;
    e.acceptor.non_blocking(true, ec);
    for (int i = 0; i < listen_backlog && !ec && e.spare.is_open(); ++i) {
        e.spare.close(ec);
        asio::ip::tcp::socket waiting(e.io);
        e.acceptor.accept(waiting, ec);  // would_block once none waits
        if (!ec) close_with_reset(waiting);
        keep_spare(e);
    }
    keep_spare(e);
}

void accept_next(Engine& e);

// Strand: the listener failed. Out of descriptors or memory for a moment:
// tried again soon, only a stop ends it.
void accept_failed(Engine& e, const std::error_code& ec) {
    if (out_of_resources(ec)) {
        log_refusal(e.hub, e.run, Refusal::no_resources, "");
        if (ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system) refuse_waiting(e);
    }
    e.accept_retry.expires_after(accept_retry_time);
    e.accept_retry.async_wait([&e](std::error_code waited) {
        if (!waited && !e.stopped) accept_next(e);
    });
}

void take_or_drop(Engine& e, StrandSocket sock) {
    try {
        take_connection(e, std::move(sock));
    } catch (const std::exception&) {
        // No memory for this one: it is closed, the relay goes on.
    }
}

// Strand: one connection came, or the listener failed. The others already
// waiting are taken at once, a few dozen at a time: a crowd arriving at once
// must not wait a turn of the busy I/O queue each while the listen queue
// overflows.
void on_accept(Engine& e, std::error_code ec, StrandSocket sock) {
    if (e.stopped || ec == asio::error::operation_aborted) return;
    for (int taken = 0;; ++taken) {
        if (ec) return accept_failed(e, ec);
        take_or_drop(e, std::move(sock));
        if (taken == accepts_per_turn) break;
        sock = StrandSocket(asio::make_strand(e.io));
        e.acceptor.accept(sock, ec);  // the listener is non-blocking: would_block once none waits
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    }
    accept_next(e);
}

void accept_next(Engine& e) {
    e.acceptor.async_accept(asio::make_strand(e.io), [&e](std::error_code ec, StrandSocket sock) {
        on_accept(e, ec, std::move(sock));
    });
}

// The listener of the run: an error when the port cannot be had.
std::error_code listen(Engine& e) {
    std::error_code ec;
    asio::ip::tcp::endpoint at(asio::ip::make_address(HOST, ec), PORT);
    // On Linux this only lets a restarted listener bind over connections of
    // its own still in TIME_WAIT; a second listener on the port is refused.
    if (!ec) e.acceptor.open(at.protocol(), ec);
    if (!ec) e.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) e.acceptor.bind(at, ec);
    if (!ec) e.acceptor.listen(listen_backlog, ec);
    if (!ec) e.acceptor.non_blocking(true, ec);
    keep_spare(e);
    return ec;
}

void send_beacon(Engine& e);

void beacon_after(Engine& e, Clock::duration wait) {
    e.beacon_timer.expires_after(wait);
    e.beacon_timer.async_wait([&e](std::error_code ec) {
        if (!ec && !e.stopped) send_beacon(e);
    });
}

// A failed send ends the beacon; the run goes on without it.
void send_beacon(Engine& e) {
    asio::ip::udp::endpoint to(asio::ip::address_v4::broadcast(), proto::beacon_port);
    e.beacon.async_send_to(asio::buffer(e.beacon_text), to, [&e](std::error_code ec, std::size_t) {
        if (!ec && !e.stopped) beacon_after(e, beacon_interval);
    });
}

void start_beacon(Engine& e) {
    std::error_code ec;
    e.beacon.open(asio::ip::udp::v4(), ec);
    if (!ec) e.beacon.set_option(asio::socket_base::broadcast(true), ec);
    if (ec) return;
    e.beacon_text = proto::build_beacon(get_local_ip(), PORT);
    beacon_after(e, beacon_delay);
}

// Ends, now and then, the connections whose writes stalled.
void sweep_after(Engine& e) {
    e.sweep_timer.expires_after(sweep_interval);
    e.sweep_timer.async_wait([&e](std::error_code ec) {
        if (ec || e.stopped) return;
        e.hub.outbox.end_stalled(e.conns.snapshot());
        sweep_after(e);
    });
}

// Ends the current run for good: once this returns, no handler of it
// registers, logs or relays anything more. Caller holds server_lock.
void close_run(RelayState& hub) {
    hub.running = false;
    ++hub.current_run;
    for (int open = hub.publishing.load(); open != 0; open = hub.publishing.load()) hub.publishing.wait(open);
}

// The run's I/O ended and waited for: the port is free when this returns.
// Caller holds server_lock.
void release_engine(RelayState& hub) {
    std::unique_ptr<Engine> e = std::move(hub.engine);
    cancel_announcement_wait(hub);  // the pool would wait it out, seconds when the lists are big
    if (e) e->shut_down();
    drop_announcements(hub);  // holds sockets of the ended run
}

}  // namespace

// Every connection ends, the listener, beacon and sweep are cancelled; the
// threads end once the last handler has run.
void Engine::shut_down() {
    if (!stopped.exchange(true)) {
        for (const auto& c : conns.close()) end_connection(c);
        asio::post(strand, [this] {
            std::error_code ignored;
            acceptor.close(ignored);
            accept_retry.cancel();
            spare.close(ignored);
            beacon.close(ignored);
            beacon_timer.cancel();
            sweep_timer.cancel();
        });
        work.reset();
    }
    for (auto& t : pool)
        if (t.joinable()) t.join();
    conns.drop_starts();  // a run whose threads never started: no socket may outlive io
}

RunScope::RunScope(RelayState& hub, std::uint64_t run) : hub_(hub) {
    // Counted before the run is looked at, and a stop changes the run before
    // it counts: either this sees the stop, or the stop sees this and waits.
    hub.publishing.fetch_add(1);
    open_ = run_is_current(hub, run);
    if (!open_) leave();
}

RunScope::~RunScope() {
    if (open_) leave();
}

void RunScope::leave() {
    // Only a stop waits, and it has cleared `running` first.
    if (hub_.publishing.fetch_sub(1) == 1 && !hub_.running) hub_.publishing.notify_all();
}

RelayState::RelayState(RelayEvents& events, RelayOptions options)
    : events(events), workdir(std::move(options.workdir)), io_threads(options.io_threads), history(options.history_keep),
      outbox(options.limits) {}

// Quietly, like a stop without its lines; waits for every thread, which all use this state.
RelayState::~RelayState() {
    std::lock_guard g(server_lock);
    close_run(*this);
    registry.clear();
    release_engine(*this);
}

std::string get_local_ip() { return net::local_address_probe().value_or("127.0.0.1"); }

std::error_code start_server(RelayState& hub) {
    std::lock_guard g(hub.server_lock);
    if (hub.engine) return {};  // running already
    std::uint64_t run = hub.current_run;
    auto e = std::make_unique<Engine>(hub, run, pool_size(hub));
    // A taken port: nothing is logged.
    if (auto ec = listen(*e)) return ec;
    if (!start_threads(*e)) return std::make_error_code(std::errc::resource_unavailable_try_again);
    {
        // No connection of an older run is left: every admission was given back.
        std::lock_guard j(hub.joining.lock);
        hub.joining.per_address.clear();
        hub.joining.count = 0;
    }
    hub.running = true;
    {
        RunScope in(hub, run);
        std::string ip = get_local_ip();
        log(hub, "SERVER AVVIATO");
        log(hub, "IP SERVER: " + ip + ":" + std::to_string(PORT));
        hub.events.address_known(ip, PORT);
    }
    Engine& started = *e;
    hub.engine = std::move(e);
    asio::post(started.strand, [&started] {
        try {
            accept_next(started);
            start_beacon(started);  // without it the run goes on without beacon
            sweep_after(started);
        } catch (const std::exception&) {
        }
    });
    return {};
}

void stop_server(RelayState& hub) {
    std::lock_guard g(hub.server_lock);
    close_run(hub);
    for (const auto& u : hub.registry.clear())
        log(hub, HistoryEntry({.kind = EntryKind::disconnected, .time = proto::now(), .sender = u.name, .address = u.ip}));
    hub.events.users_changed();
    release_engine(hub);
    log(hub, "SERVER FERMATO");
}

void leave_joining(RelayState& hub, Connection& conn) {
    if (!conn.joining) return;
    conn.joining = false;
    give_back(hub, conn.peer.ip);
}

bool wait_for_threads(RelayState& hub, int timeout_ms) {
    std::unique_lock g(hub.threads_lock);
    auto none_left = [&] { return hub.live_threads == 0; };
    if (timeout_ms < 0) {
        hub.threads_done.wait(g, none_left);
        return true;
    }
    return hub.threads_done.wait_for(g, std::chrono::milliseconds(timeout_ms), none_left);
}

}  // namespace hub
