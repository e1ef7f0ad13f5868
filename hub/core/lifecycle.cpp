// Starting and stopping the relay, accepting connections, the beacon.
#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "hub/core/hub.h"
#include "protocol/text.h"

namespace hub {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool run_is_current(const Hub& hub, std::uint64_t run) { return hub.running && hub.run == run; }

void thread_ended(Hub& hub) {
    std::lock_guard g(hub.threads_lock);
    --hub.live_threads;
    hub.threads_done.notify_all();
}

// Runs fn on a thread of its own that does not keep the program alive. False
// when the system cannot start one (fn is then destroyed unrun).
template <class F>
bool spawn(Hub& hub, F fn) {
    {
        std::lock_guard g(hub.threads_lock);
        ++hub.live_threads;
    }
    try {
        std::thread([&hub, fn = std::move(fn)]() mutable {
            // Out of memory in one session must not end the program.
            try {
                fn();
            } catch (const std::exception&) {
            }
            thread_ended(hub);
        }).detach();
        return true;
    } catch (const std::exception&) {  // std::system_error, or no memory for the thread's state
        thread_ended(hub);
        return false;
    }
}

// One admission from ip fewer. Caller holds the joining lock.
void give_back(Joining& j, const std::string& ip) {
    auto count = j.per_address.find(ip);
    if (count != j.per_address.end() && --count->second <= 0) j.per_address.erase(count);
    --j.count;
}

enum class Refusal { none, address_bound, total_bound, no_thread };

std::string reason_text(Refusal why, const std::string& ip) {
    switch (why) {
    case Refusal::address_bound: return "troppe in attesa [" + ip + "]";
    case Refusal::total_bound: return "troppe in attesa in totale";
    default: return "risorse di sistema esaurite";
    }
}

// Logs why connections are being refused, at most once a refusal_log_interval.
void log_refusal(Hub& hub, std::uint64_t run, Refusal why, const std::string& ip) {
    auto now = Clock::now();
    {
        std::lock_guard g(hub.joining.lock);
        auto& last = hub.joining.refusal_logged;
        if (last && now - *last < refusal_log_interval) return;
        last = now;
    }
    RunScope in(hub, run);
    if (in) log(hub, proto::now() + " - CONNESSIONI RIFIUTATE: " + reason_text(why, ip));
}

// Counts a connection from ip among those that have not joined, unless that
// passes a bound.
Refusal admit_joining(Hub& hub, const std::string& ip) {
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

// Lists an admitted connection (room for it was reserved: this cannot throw).
void list_joining(Hub& hub, const ConnPtr& conn, const std::string& ip) {
    std::lock_guard g(hub.joining.lock);
    hub.joining.conns.push_back({conn, ip});
}

// Gives back an admission whose connection was never listed.
void unadmit(Hub& hub, const std::string& ip) {
    std::lock_guard g(hub.joining.lock);
    give_back(hub.joining, ip);
}

// Hands an accepted connection to a session thread of its own, or closes it.
// A refusal costs as little as can be: connections may pour in.
void take_connection(Hub& hub, std::uint64_t run, net::Accepted accepted) {
    if (Refusal why = admit_joining(hub, accepted.peer.ip); why != Refusal::none) {
        net::close_with_reset(accepted.sock);
        log_refusal(hub, run, why, accepted.peer.ip);
        return;
    }
    net::enable_keepalive(accepted.sock);
    ConnPtr conn;
    try {
        conn = std::make_shared<Connection>(std::move(accepted.sock));
    } catch (const std::exception&) {
        unadmit(hub, accepted.peer.ip);
        throw;
    }
    list_joining(hub, conn, accepted.peer.ip);
    bool started = spawn(hub, [&hub, conn, peer = accepted.peer, run] { handle_client(hub, conn, peer, run); });
    if (!started) {
        leave_joining(hub, conn.get());
        log_refusal(hub, run, Refusal::no_thread, accepted.peer.ip);
    }
}

// Ends the current run for good: once this returns, no thread of it
// registers, logs or relays anything more.
void close_run(Hub& hub) {
    {
        std::lock_guard s(hub.server_lock);
        std::lock_guard g(hub.run_lock);
        hub.server_stopping = true;
        hub.running = false;
        ++hub.run;
    }
    std::unique_lock g(hub.run_lock);
    hub.run_quiet.wait(g, [&] { return hub.publishing == 0; });
}

struct TakenRegistry {
    std::vector<proto::UserEntry> users;
    std::shared_ptr<const std::vector<ConnPtr>> clients;
};

// Empties the registry in one step and returns what it held.
TakenRegistry take_registry(Hub& hub) {
    TakenRegistry taken;
    auto& r = hub.registry;
    std::lock_guard g(r.lock);
    taken.users.reserve(r.users.size());
    for (const auto& u : r.users) taken.users.push_back(u.entry);
    taken.clients = std::exchange(r.clients, std::make_shared<const std::vector<ConnPtr>>());
    r.users.clear();
    r.user_sockets.clear();
    return taken;
}

// Wakes every connection still in its handshake; each session then ends unregistered.
void end_joining(Hub& hub) {
    std::vector<ConnPtr> conns;
    {
        std::lock_guard g(hub.joining.lock);
        for (const auto& j : hub.joining.conns) conns.push_back(j.conn);
    }
    for (const auto& c : conns) end_connection(*c);
}

// Closes the listener and waits for the accept thread to let go of it.
void release_listener(Hub& hub) {
    std::shared_ptr<net::Socket> server;
    std::thread accepting;
    {
        std::lock_guard g(hub.server_lock);
        server = std::move(hub.server);
        accepting = std::move(hub.accept_thread);
    }
    if (server) net::wake(*server);
    if (accepting.joinable()) accepting.join();
}

// The registry emptied, every connection ended; the users who were registered.
std::vector<proto::UserEntry> drop_everyone(Hub& hub) {
    TakenRegistry taken = take_registry(hub);
    for (const auto& c : *taken.clients) end_connection(*c);
    end_joining(hub);
    return taken.users;
}

}  // namespace

RunScope::RunScope(Hub& hub, std::uint64_t run) : hub_(hub) {
    std::lock_guard g(hub.run_lock);
    open_ = run_is_current(hub, run);
    if (open_) ++hub.publishing;
}

RunScope::~RunScope() {
    if (!open_) return;
    std::lock_guard g(hub_.run_lock);
    if (--hub_.publishing == 0) hub_.run_quiet.notify_all();
}

// Quietly, like a stop without its lines; waits for every thread, which all use this state.
Hub::~Hub() {
    close_run(*this);
    drop_everyone(*this);
    release_listener(*this);
    wait_for_threads(*this, -1);
}

std::string get_local_ip() { return net::local_address_probe().value_or("127.0.0.1"); }

void log(Hub& hub, const std::string& msg, MsgType msg_type) { log(hub, HistoryEntry{msg, msg_type}); }

void log(Hub& hub, HistoryEntry entry) {
    append_history(hub.history, std::move(entry));
    if (hub.ui) hub.ui->line_logged();
}

void leave_joining(Hub& hub, const Connection* conn) {
    std::lock_guard g(hub.joining.lock);
    auto& j = hub.joining;
    auto it = std::find_if(j.conns.begin(), j.conns.end(), [&](const JoiningConn& c) { return c.conn.get() == conn; });
    if (it == j.conns.end()) return;
    give_back(j, it->ip);
    *it = std::move(j.conns.back());
    j.conns.pop_back();
}

void start_server(Hub& hub) {
    std::lock_guard g(hub.server_lock);
    if (hub.accept_thread.joinable()) hub.accept_thread.join();  // a run whose bind failed
    std::uint64_t run = hub.run;
    hub.accept_thread = std::thread([&hub, run] { accept_connections(hub, run); });
}

void accept_connections(Hub& hub, std::uint64_t run) {
    auto listener = net::tcp_listen(HOST, PORT, listen_backlog);
    if (!listener) return;
    auto server = std::make_shared<net::Socket>(std::move(*listener));
    {
        std::lock_guard s(hub.server_lock);
        std::lock_guard g(hub.run_lock);
        if (hub.run != run) return;  // stopped before the bind
        hub.server = server;
        hub.server_stopping = false;
        hub.running = true;
    }
    {
        RunScope in(hub, run);
        if (!in) return;  // stopped at once: the run is never announced
        std::string ip = get_local_ip();
        log(hub, "SERVER AVVIATO");
        log(hub, "IP SERVER: " + ip + ":" + std::to_string(PORT));
        if (hub.ui) hub.ui->address_known(ip, PORT);
    }
    spawn(hub, [&hub, run] { udp_broadcast(hub, run); });  // without a thread, the run goes on without beacon

    while (run_is_current(hub, run)) {
        auto accepted = net::tcp_accept(*server);
        if (accepted.status != net::AcceptStatus::ok) {
            // Out of descriptors or memory for a moment: only a stop ends the loop.
            if (!run_is_current(hub, run)) break;
            std::this_thread::sleep_for(100ms);
            continue;
        }
        try {
            take_connection(hub, run, std::move(accepted.conn));
        } catch (const std::exception&) {
            // No memory for this one: it is closed, the relay goes on.
        }
    }
}

void udp_broadcast(Hub& hub, std::uint64_t run) {
    auto sock = net::udp_broadcaster();
    if (!sock) return;
    std::string beacon = proto::build_beacon(get_local_ip(), PORT);
    std::this_thread::sleep_for(500ms);
    while (run_is_current(hub, run)) {
        if (!net::udp_send_to(*sock, "255.255.255.255", proto::beacon_port, beacon)) return;
        std::this_thread::sleep_for(300ms);
    }
}

void stop_server(Hub& hub) {
    close_run(hub);
    std::vector<proto::UserEntry> dropped = drop_everyone(hub);
    for (const auto& u : dropped) log(hub, proto::now() + " - DISCONNESSO: " + u.name + " [" + u.ip + "]");
    // The port is free again once stop returns: the accept thread has let go.
    release_listener(hub);
    log(hub, "SERVER FERMATO");
}

bool wait_for_threads(Hub& hub, int timeout_ms) {
    std::unique_lock g(hub.threads_lock);
    auto none_left = [&] { return hub.live_threads == 0; };
    if (timeout_ms < 0) {
        hub.threads_done.wait(g, none_left);
        return true;
    }
    return hub.threads_done.wait_for(g, std::chrono::milliseconds(timeout_ms), none_left);
}

}  // namespace hub
