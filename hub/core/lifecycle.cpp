// Starting and stopping the relay, accepting connections, the beacon.
#include <chrono>

#include "hub/core/hub.h"
#include "protocol/text.h"

namespace hub {

namespace {

using namespace std::chrono_literals;

bool run_is_current(const Hub& hub, std::uint64_t run) { return hub.running && hub.run == run; }

// Runs fn on a thread of its own that does not keep the program alive.
template <class F>
void spawn(Hub& hub, F fn) {
    {
        std::lock_guard g(hub.threads_lock);
        ++hub.live_threads;
    }
    std::thread([&hub, fn = std::move(fn)]() mutable {
        fn();
        std::lock_guard g(hub.threads_lock);
        --hub.live_threads;
        hub.threads_done.notify_all();
    }).detach();
}

}  // namespace

Hub::~Hub() {
    if (accept_thread.joinable()) {
        if (auto l = server) net::wake(*l);
        accept_thread.join();
    }
}

std::string get_local_ip() { return net::local_address_probe().value_or("127.0.0.1"); }

void log(Hub& hub, const std::string& msg, MsgType msg_type) { log(hub, HistoryEntry{msg, msg_type}); }

void log(Hub& hub, HistoryEntry entry) {
    append_history(hub.history, std::move(entry));
    if (hub.ui) hub.ui->line_logged();
}

void start_server(Hub& hub) {
    std::lock_guard g(hub.server_lock);
    if (hub.accept_thread.joinable()) hub.accept_thread.join();  // a run whose bind failed
    std::uint64_t run = hub.run;
    hub.accept_thread = std::thread([&hub, run] { accept_connections(hub, run); });
}

void accept_connections(Hub& hub, std::uint64_t run) {
    auto listener = net::tcp_listen(HOST, PORT, -1);
    if (!listener) return;
    auto server = std::make_shared<net::Socket>(std::move(*listener));
    {
        std::lock_guard g(hub.server_lock);
        if (hub.run != run) return;  // stopped before the bind
        hub.server = server;
    }
    hub.server_stopping = false;
    hub.running = true;
    std::string ip = get_local_ip();
    log(hub, "SERVER AVVIATO");
    log(hub, "IP SERVER: " + ip + ":" + std::to_string(PORT));
    if (hub.ui) hub.ui->address_known(ip, PORT);
    spawn(hub, [&hub, run] { udp_broadcast(hub, run); });

    while (run_is_current(hub, run)) {
        auto accepted = net::tcp_accept(*server);
        if (accepted.status != net::AcceptStatus::ok) {
            // Out of descriptors or memory for a moment: only a stop ends the loop.
            if (!run_is_current(hub, run)) break;
            std::this_thread::sleep_for(100ms);
            continue;
        }
        auto conn = std::make_shared<Connection>(std::move(accepted.conn.sock));
        spawn(hub, [&hub, conn, peer = accepted.conn.peer] { handle_client(hub, conn, peer); });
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
    hub.server_stopping = true;
    hub.running = false;
    std::vector<proto::UserEntry> dropped = registered_users(hub);
    std::shared_ptr<const std::vector<ConnPtr>> clients;
    {
        std::lock_guard g(hub.registry.lock);
        clients = hub.registry.clients;
    }
    for (const auto& c : *clients) end_connection(*c);
    for (const auto& u : dropped) log(hub, proto::now() + " - DISCONNESSO: " + u.name + " [" + u.ip + "]");
    {
        std::lock_guard g(hub.registry.lock);
        hub.registry.clients = std::make_shared<const std::vector<ConnPtr>>();
        hub.registry.users.clear();
        hub.registry.user_sockets.clear();
    }
    // The port is free again once stop returns: the accept thread has let go.
    std::shared_ptr<net::Socket> server;
    std::thread accepting;
    {
        std::lock_guard g(hub.server_lock);
        ++hub.run;
        server = std::move(hub.server);
        accepting = std::move(hub.accept_thread);
    }
    if (server) net::wake(*server);
    if (accepting.joinable()) accepting.join();
    server.reset();
    log(hub, "SERVER FERMATO");
}

bool wait_for_threads(Hub& hub, int timeout_ms) {
    std::unique_lock g(hub.threads_lock);
    return hub.threads_done.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return hub.live_threads == 0; });
}

}  // namespace hub
