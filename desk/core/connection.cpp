#include "desk/core/connection.h"

#include <condition_variable>

#include "desk/core/discovery.h"
#include "desk/core/session.h"
#include "protocol/text.h"

namespace desk {

namespace {

std::string system_line(const std::string& text) { return "[" + proto::now() + "] [SISTEMA] " + text; }

std::string failure_line(const net::ConnectResult& r) {
    switch (r.kind) {
    case net::ConnectError::refused: return system_line("Server non disponibile");
    case net::ConnectError::timed_out: return system_line("Timeout di connessione");
    case net::ConnectError::unreachable: return system_line("Rete non disponibile");
    default: return "[DEBUG connect] " + r.text;
    }
}

bool has_address(const ServerAddress& a) { return a.ip && !a.ip->empty(); }

std::string current_username(DeskState& state) {
    std::lock_guard lock(state.username_lock);
    return state.username;
}

// Sleeps a second unless a stop is requested first; false on a stop.
bool sleep_a_second(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    return !stop.stop_requested();
}

void reconnect_loop(DeskState& state, DeskUi& ui, std::stop_token stop) {
    while (!state.connected && !stop.stop_requested()) {
        ui.log(system_line("Tentativo di riconnessione..."));
        connect(state, ui);
        for (int check = 0; check < reconnect_checks && !state.connected; ++check)
            if (!sleep_a_second(stop)) break;
    }
    state.reconnecting = false;
}

}  // namespace

std::string get_username() {
    std::string display = proto::trim(net::display_name());
    return display.empty() ? net::login_name() : display;
}

std::optional<ServerAddress> choose_address(DeskState& state, const std::string& typed) {
    std::string host = proto::trim(typed);
    {
        std::lock_guard lock(state.address_lock);
        if (!host.empty() && proto::lower(host) != "auto") state.address.ip = host;
        if (has_address(state.address)) return state.address;
    }
    // The file is read outside the lock; a beacon heard meanwhile wins.
    auto from_file = get_server_from_file();
    if (!from_file) return std::nullopt;
    std::lock_guard lock(state.address_lock);
    if (!has_address(state.address)) state.address = *from_file;
    return state.address;
}

void connect(DeskState& state, DeskUi& ui) {
    if (state.connected) return;
    {
        std::string name = proto::capitalize(get_username());
        std::lock_guard lock(state.username_lock);
        state.username = name;
    }
    ui.log("Ricerca server...");
    ui.post([&state, &ui] { try_connect(state, ui); }, attempt_delay_ms);
}

void try_connect(DeskState& state, DeskUi& ui) {
    if (state.connected) return;
    auto target = choose_address(state, ui.ip_entry_text());
    if (!target) {
        ui.log("Server non trovato");
        ui.connection_changed();
        return;
    }
    // Blocks the UI thread for as long as the system's connect takes.
    net::ConnectResult r = net::tcp_connect(target->ip.value_or(""), target->port);
    if (r.kind == net::ConnectError::none &&
        !net::send_all(r.sock, proto::build_client_message({"JOIN", current_username(state)}))) {
        r.kind = net::ConnectError::other;
        r.text = "JOIN non inviato";
    }
    if (r.kind != net::ConnectError::none) {
        r.sock.close();
        ui.connection_changed();
        ui.log(failure_line(r));
        return;
    }
    state.receiver = {};  // the last connection's reader has been woken and ends now
    auto sock = std::make_shared<net::Socket>(std::move(r.sock));
    state.client = sock;
    state.connected = true;
    ui.connection_changed();
    ui.focus_input();
    // Posted before the reader starts, so it comes before any of its lines.
    ui.log(system_line("Connesso al server."));
    state.receiver = std::jthread([&state, &ui, sock] { receive(state, ui, sock); });
}

void disconnect(DeskState& state, DeskUi& ui, bool manual) {
    if (!state.connected) return;
    state.disconnecting = manual;
    // Cleared before the socket is woken, so its reader takes the end as ours
    // and does not report the relay gone.
    state.connected = false;
    close_client(state);
    ui.connection_changed();
    ui.show_users({});
    ui.log(system_line("Disconnesso dal server."));
    if (!state.disconnecting) auto_reconnect(state, ui);
}

void toggle(DeskState& state, DeskUi& ui) {
    if (state.connected)
        disconnect(state, ui, true);
    else
        connect(state, ui);
}

void auto_connect(DeskState& state, DeskUi& ui) {
    if (!state.connected) connect(state, ui);
}

void auto_reconnect(DeskState& state, DeskUi& ui) {
    if (state.reconnecting.exchange(true)) return;
    state.reconnector = std::jthread([&state, &ui](std::stop_token stop) { reconnect_loop(state, ui, stop); });
}

void stop_threads(DeskState& state) {
    state.reconnector.request_stop();
    state.connected = false;
    if (state.client) net::wake(*state.client);
    state.reconnector = {};
    state.receiver = {};
}

}  // namespace desk
