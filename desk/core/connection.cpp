#include "desk/core/connection.h"

#include <algorithm>

#include "desk/core/discovery.h"
#include "desk/core/network.h"
#include "desk/core/session.h"
#include "net/socket.h"
#include "protocol/text.h"

namespace desk {

namespace {

ChatLine status_line(std::string text) { return {.kind = ChatKind::status, .text = std::move(text)}; }

ChatLine failure_line(const Dialled& r) {
    switch (r.kind) {
    case ConnectError::refused: return system_line("Server non disponibile");
    case ConnectError::timed_out: return system_line("Timeout di connessione");
    case ConnectError::unreachable: return system_line("Rete non disponibile");
    default: return {.kind = ChatKind::debug, .source = "connect", .text = r.text};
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

void reconnect_round(DeskState& state, DeskUi& ui);

// Network thread. The loop ends once a check finds the connection up, unless
// it went down again meanwhile.
void leave_or_go_on(DeskState& state, DeskUi& ui) {
    if (!leave_reconnect_loop(state)) reconnect_round(state, ui);
}

// Network thread. Checks once a second, `check` seconds after the round's
// attempt; after reconnect_checks of them, another round.
void reconnect_check(DeskState& state, DeskUi& ui, int check) {
    if (is_connected(state)) return leave_or_go_on(state, ui);
    if (check == reconnect_checks) return reconnect_round(state, ui);
    state.retry->timer.expires_after(std::chrono::seconds(1));
    state.retry->timer.async_wait([&state, &ui, check](const asio::error_code& ec) {
        if (ec || state.retry->stopped) {
            state.reconnecting = false;
            return;
        }
        reconnect_check(state, ui, check + 1);
    });
}

// Network thread. One round of the loop: an attempt, then its checks.
void reconnect_round(DeskState& state, DeskUi& ui) {
    if (is_connected(state)) return leave_or_go_on(state, ui);
    ui.log(system_line("Tentativo di riconnessione..."));
    connect(state, ui);
    reconnect_check(state, ui, 0);
}

// The attempt's outcome, on the UI thread: the attempt it names, if that is
// still the one under way, is taken out of the state and handed to `ends`.
template <class Ends>
void settle_attempt(DeskState& state, unsigned long serial, Ends ends) {
    if (state.link != Link::connecting || !state.attempt || state.attempt->serial != serial) return;
    ends(std::exchange(state.attempt, nullptr));
}

void finish_attempt(DeskState& state, DeskUi& ui, std::shared_ptr<Connection> c, const Dialled& r) {
    if (r.kind != ConnectError::none) {
        set_link(state, ui, after_failure(state));
        ui.log(failure_line(r));
        return;
    }
    close_client(state);  // none is left by now; never two at once
    state.client = c;
    set_link(state, ui, Link::connected);
    ui.focus_input();
    // Logged before reading starts, so it comes before any line of the relay.
    ui.log(system_line("Connesso al server."));
    receive(state, ui, c);
}

// Network thread: hands a failed or finished attempt's outcome to the UI thread.
void report_attempt(DeskState& state, DeskUi& ui, Connection& c, Dialled r) {
    if (r.kind == ConnectError::cancelled) return;  // the program is ending
    if (r.kind != ConnectError::none) close_connection(c);
    ui.post([&state, &ui, serial = c.serial, r] {
        settle_attempt(state, serial, [&](std::shared_ptr<Connection> c) { finish_attempt(state, ui, c, r); });
    });
}

// Network thread, once connected: keep-alive, then JOIN.
void send_join(DeskState& state, DeskUi& ui, std::shared_ptr<Connection> c) {
    asio::error_code ignored;
    c->sock.set_option(asio::ip::tcp::no_delay(true), ignored);  // each write is a whole message
    // A relay that vanishes without a word is noticed as a lost connection.
    net::enable_keepalive(c->sock.native_handle());
    c->out.push_back(proto::build_join(current_username(state)));
    asio::async_write(c->sock, asio::buffer(c->out.front()), [&state, &ui, c](const asio::error_code& ec, std::size_t) {
        c->out.pop_front();
        Dialled r{ConnectError::none, {}};
        if (c->closed_by_us) r.kind = ConnectError::cancelled;
        else if (ec) r = {ConnectError::other, "JOIN non inviato"};
        report_attempt(state, ui, *c, r);
    });
}

// Network thread: the attempt itself.
void run_attempt(DeskState& state, DeskUi& ui, const std::string& typed, std::shared_ptr<Connection> c,
                 asio::error_code opened) {
    auto target = choose_address(state, typed);
    if (!target) {
        close_connection(*c);
        ui.post([&state, &ui, serial = c->serial] {
            settle_attempt(state, serial, [&](std::shared_ptr<Connection>) {
                ui.log(status_line("Server non trovato"));
                set_link(state, ui, after_failure(state));
            });
        });
        return;
    }
    if (opened) {
        report_attempt(state, ui, *c, {ConnectError::other, opened.message()});
        return;
    }
    dial(c, target->ip.value_or(""), target->port, std::chrono::milliseconds(connect_timeout_ms),
         [&state, &ui, c](Dialled r) {
             if (r.kind == ConnectError::none) send_join(state, ui, c);
             else report_attempt(state, ui, *c, r);
         });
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
    ui.log(status_line("Ricerca server..."));
    ui.post([&state, &ui] { try_connect(state, ui); }, attempt_delay_ms);
}

void try_connect(DeskState& state, DeskUi& ui) {
    if (!set_link(state, ui, Link::connecting, {Link::searching})) return;
    auto c = std::make_shared<Connection>(state.network->io(), ++state.attempts);
    // Opened here: a socket belongs to the network namespace of the thread that opens it.
    asio::error_code opened;
    c->sock.open(asio::ip::tcp::v4(), opened);
    state.attempt = c;
    state.network->post([&state, &ui, typed = typed_address(state), c, opened] { run_attempt(state, ui, typed, c, opened); });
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
    state.network->post([&state, &ui] { reconnect_round(state, ui); });
}

bool leave_reconnect_loop(DeskState& state) {
    state.reconnecting = false;
    return is_connected(state) || state.reconnecting.exchange(true);
}

void stop_threads(DeskState& state) { stop_network(state); }

}  // namespace desk
