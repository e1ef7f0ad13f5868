#include "desk/core/connection.h"

#include <algorithm>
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

std::string typed_address(DeskState& state) {
    std::lock_guard lock(state.typed_lock);
    return state.typed;
}

void remember_typed(DeskState& state, const std::string& typed) {
    std::lock_guard lock(state.typed_lock);
    state.typed = typed;
}

// Where a failed attempt leaves the connection: the loop, if it runs, tries again.
Link after_failure(const DeskState& state) { return state.reconnecting ? Link::waiting_to_retry : Link::idle; }

// Sleeps a second unless a stop is requested first; false on a stop.
bool sleep_a_second(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    return !stop.stop_requested();
}

void reconnect_loop(DeskState& state, DeskUi& ui, std::stop_token stop) {
    do {
        while (!is_connected(state) && !stop.stop_requested()) {
            ui.log(system_line("Tentativo di riconnessione..."));
            connect(state, ui);
            for (int check = 0; check < reconnect_checks && !is_connected(state); ++check)
                if (!sleep_a_second(stop)) break;
        }
    } while (!leave_reconnect_loop(state) && !stop.stop_requested());
    if (stop.stop_requested()) state.reconnecting = false;
}

// The attempt's outcome, on the UI thread.
void finish_attempt(DeskState& state, DeskUi& ui, std::shared_ptr<net::ConnectResult> r) {
    if (state.link != Link::connecting) return;
    if (r->kind != net::ConnectError::none) {
        r->sock.close();
        set_link(state, ui, after_failure(state));
        ui.log(failure_line(*r));
        return;
    }
    state.receiver = {};  // the last connection's reader has been woken and ends now
    auto sock = std::make_shared<net::Socket>(std::move(r->sock));
    state.client = sock;
    set_link(state, ui, Link::connected);
    ui.focus_input();
    // Logged before the reader starts, so it comes before any of its lines.
    ui.log(system_line("Connesso al server."));
    state.receiver = std::jthread([&state, &ui, sock] { receive(state, ui, sock); });
}

}  // namespace

bool set_link(DeskState& state, DeskUi& ui, Link to, std::initializer_list<Link> from) {
    if (from.size() == 0) {
        state.link = to;
    } else {
        Link now = state.link;
        do {
            if (std::find(from.begin(), from.end(), now) == from.end()) return false;
        } while (!state.link.compare_exchange_weak(now, to));
    }
    ui.connection_changed(to);
    return true;
}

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
    // One attempt at a time: a request while one is under way does nothing.
    if (!set_link(state, ui, Link::searching, {Link::idle, Link::waiting_to_retry})) return;
    {
        std::string name = proto::capitalize(get_username());
        std::lock_guard lock(state.username_lock);
        state.username = name;
    }
    ui.log("Ricerca server...");
    ui.post([&state, &ui] { try_connect(state, ui); }, attempt_delay_ms);
}

void try_connect(DeskState& state, DeskUi& ui) {
    if (!set_link(state, ui, Link::connecting, {Link::searching})) return;
    state.attempt = {};  // the last attempt posted its outcome and ends now
    state.attempt_cancel = std::make_shared<net::Waker>();
    state.attempt = std::jthread(
        [&state, &ui, typed = typed_address(state), cancel = state.attempt_cancel] { run_attempt(state, ui, typed, cancel); });
}

void run_attempt(DeskState& state, DeskUi& ui, std::string typed, std::shared_ptr<net::Waker> cancel) {
    auto target = choose_address(state, typed);
    if (!target) {
        ui.post([&state, &ui] {
            if (state.link != Link::connecting) return;
            ui.log("Server non trovato");
            set_link(state, ui, after_failure(state));
        });
        return;
    }
    auto r = std::make_shared<net::ConnectResult>(
        net::tcp_connect_within(target->ip.value_or(""), target->port, connect_timeout_ms, *cancel));
    if (r->kind == net::ConnectError::cancelled) return;  // the program is ending
    if (r->kind == net::ConnectError::none) {
        // A relay that vanishes without a word is noticed as a lost connection.
        net::enable_keepalive(r->sock);
        if (!net::send_all(r->sock, proto::build_client_message({"JOIN", current_username(state)}))) {
            r->kind = net::ConnectError::other;
            r->text = "JOIN non inviato";
        }
    }
    ui.post([&state, &ui, r] { finish_attempt(state, ui, r); });
}

void disconnect(DeskState& state, DeskUi& ui, bool manual) {
    if (!is_connected(state)) return;
    state.disconnecting = manual;
    // Changed before the socket is woken, so its reader takes the end as ours
    // and does not report the relay gone.
    set_link(state, ui, manual ? Link::idle : Link::waiting_to_retry);
    close_client(state);
    ui.show_users({});
    ui.log(system_line("Disconnesso dal server."));
    if (!state.disconnecting) auto_reconnect(state, ui);
}

void toggle(DeskState& state, DeskUi& ui, const std::string& typed) {
    remember_typed(state, typed);
    if (is_connected(state))
        disconnect(state, ui, true);
    else
        connect(state, ui);
}

void auto_connect(DeskState& state, DeskUi& ui, const std::string& typed) {
    remember_typed(state, typed);
    if (!is_connected(state)) connect(state, ui);
}

void auto_reconnect(DeskState& state, DeskUi& ui) {
    if (state.reconnecting.exchange(true)) return;
    state.reconnector = std::jthread([&state, &ui](std::stop_token stop) { reconnect_loop(state, ui, stop); });
}

bool leave_reconnect_loop(DeskState& state) {
    state.reconnecting = false;
    return is_connected(state) || state.reconnecting.exchange(true);
}

void stop_threads(DeskState& state) {
    state.reconnector.request_stop();
    if (state.attempt_cancel) state.attempt_cancel->wake();
    state.link = Link::idle;
    if (state.client) net::wake(*state.client);
    state.reconnector = {};
    state.attempt = {};
    state.receiver = {};
}

}  // namespace desk
