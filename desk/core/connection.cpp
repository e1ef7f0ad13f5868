// Session's connection control: when the client connects, to which address,
// and what follows a lost connection.
#include "desk/core/connection.h"

#include <algorithm>

#include "desk/core/discovery.h"
#include "desk/core/kept_address.h"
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

}  // namespace

std::string get_username() {
    std::string display = proto::trim(net::display_name());
    return display.empty() ? net::login_name() : display;
}

bool Session::set_link(Link to, std::initializer_list<Link> from, bool tell) {
    if (from.size() == 0) {
        link_ = to;
    } else {
        Link now = link_;
        do {
            if (std::find(from.begin(), from.end(), now) == from.end()) return false;
        } while (!link_.compare_exchange_weak(now, to));
    }
    if (tell) ui_.connection_changed(to);
    return true;
}

std::string Session::username() {
    std::lock_guard lock(username_lock_);
    return username_;
}

std::string Session::typed_address() {
    std::lock_guard lock(typed_lock_);
    return typed_;
}

void Session::remember_typed(const std::string& typed) {
    std::lock_guard lock(typed_lock_);
    typed_ = typed;
}

// Where a failed attempt leaves the connection: the loop, if it runs, tries again.
Link Session::after_failure() const { return reconnecting_ ? Link::waiting_to_retry : Link::idle; }

// Network thread. One round of the loop: an attempt, then its checks.
void Session::reconnect_round() {
    if (connected()) {
        if (!leave_reconnect_loop()) reconnect_round();
        return;
    }
    ui_.log(system_line("Tentativo di riconnessione..."));
    connect();
    reconnect_check(0);
}

// Network thread. Checks once a second, `check` seconds after the round's
// attempt; after reconnect_checks of them, another round. The loop ends once
// a check finds the connection up, unless it went down again meanwhile.
void Session::reconnect_check(int check) {
    if (connected()) {
        if (!leave_reconnect_loop()) reconnect_round();
        return;
    }
    if (check == reconnect_checks) return reconnect_round();
    if (check == 0) beacon_may_start_ = true;
    retry_->timer.expires_after(std::chrono::seconds(1));
    retry_->timer.async_wait([this, check](const asio::error_code& ec) {
        if (ec || retry_->stopped) {
            reconnecting_ = false;
            return;
        }
        reconnect_check(check + 1);
    });
}

// The reconnect loop's end, once a check found the connection up: clears
// `reconnecting`. False when the connection went down again before the clear
// (its disconnect found the flag still set and started no loop): the flag is
// taken again and the loop carries on.
bool Session::leave_reconnect_loop() {
    reconnecting_ = false;
    return connected() || reconnecting_.exchange(true);
}

// After a loss the first round comes at once; after a failed start-up, once
// the loop has waited a round's time.
void Session::auto_reconnect(bool at_once) {
    if (reconnecting_.exchange(true)) return;
    network_->post([this, at_once] {
        if (at_once) reconnect_round();
        else reconnect_check(0);
    });
}

namespace {

// The attempt's outcome, on the UI thread: the attempt it names, if that is
// still the one under way, is taken out and handed to `ends`.
template <class Ends>
void settle(std::shared_ptr<Connection>& attempt, Link link, unsigned long serial, Ends ends) {
    if (link != Link::connecting || !attempt || attempt->serial != serial) return;
    ends(std::exchange(attempt, nullptr));
}

}  // namespace

// A desk that starts before its relay keeps trying until it joins.
void Session::attempt_failed() {
    if (std::exchange(starting_, false)) auto_reconnect(false);
    set_link(after_failure());
}

void Session::finish_attempt(std::shared_ptr<Connection> c, const Dialled& r) {
    if (r.kind != ConnectError::none) {
        attempt_failed();
        ui_.log(failure_line(r));
        return;
    }
    close_client();  // none is left by now; never two at once
    starting_ = false;
    keep_address(attempt_typed_);
    client_ = c;
    set_link(Link::connected);
    ui_.focus_input();
    // Logged before reading starts, so it comes before any line of the relay.
    ui_.log(system_line("Connesso al server."));
    receive(c);
}

// Network thread: hands a failed or finished attempt's outcome to the UI thread.
void Session::report_attempt(Connection& c, const Dialled& r) {
    if (r.kind == ConnectError::cancelled) return;  // the program is ending
    if (r.kind != ConnectError::none) close_connection(c);
    ui_.post([this, serial = c.serial, r] {
        settle(attempt_, link_, serial, [&](std::shared_ptr<Connection> c) { finish_attempt(c, r); });
    });
}

// Network thread, once connected: keep-alive, then JOIN.
// A relay that answers neither TLS nor plain within this is given up.
constexpr std::chrono::milliseconds handshake_timeout{10'000};

namespace {

std::string shown_address(const ServerAddress& a) { return a.ip.value_or("") + ":" + std::to_string(a.port); }

}  // namespace

// Network thread, once connected: TLS first. A relay whose key is not the
// trusted one gets no JOIN; one that does not answer the handshake is joined
// in plain only when no key is trusted at all.
void Session::secure(std::shared_ptr<Connection> c, ServerAddress target) {
    TrustedKey trusted = trust_->trusted();
    handshake(c, tls_, handshake_timeout, [this, c, target, trusted](std::error_code ec) {
        if (c->closed_by_us) return report_attempt(*c, {ConnectError::cancelled, {}});
        if (ec) {
            if (trusted.origin != TrustOrigin::none) return refuse(c, "");
            return join_plain(c, target);
        }
        std::string fingerprint = c->tls->peer_fingerprint();
        switch (trust_->judge(fingerprint)) {
        case Verdict::refused: return refuse(c, fingerprint);
        case Verdict::new_key: ui_.log(system_line("Nuovo server: impronta " + fingerprint)); break;
        case Verdict::trusted: break;
        }
        trust_->remember_address(shown_address(target));
        pinned_failed_ = false;
        send_join(c);
    });
}

// Network thread: a relay that speaks only plain closed the handshake; the
// same attempt connects again, in plain.
void Session::join_plain(std::shared_ptr<Connection> c, ServerAddress target) {
    use_spare(*c);
    dial(c, target.ip.value_or(""), target.port, std::chrono::milliseconds(connect_timeout_ms), [this, c](Dialled r) {
        if (r.kind != ConnectError::none) return report_attempt(*c, r);
        ui_.log(system_line("Connessione non cifrata"));
        send_join(c);
    });
}

void Session::refuse(std::shared_ptr<Connection> c, const std::string& fingerprint) {
    std::string shown = fingerprint.empty() ? "nessuna" : fingerprint;
    ui_.log(system_line("ATTENZIONE: impronta del server diversa da quella conosciuta (" + shown +
                        "): connessione rifiutata"));
    ui_.warn("Server non riconosciuto",
             "Impronta del server diversa da quella conosciuta: connessione rifiutata");
    report_attempt(*c, {ConnectError::other, "impronta del server rifiutata"});
}

std::string Session::trusted_fingerprint() const { return trust_->trusted().fingerprint; }

bool Session::forget_relay() {
    if (!trust_->forget()) return false;
    ui_.log(system_line("Server dimenticato: la prossima connessione si fiderà del server che risponde"));
    return true;
}

void Session::send_join(std::shared_ptr<Connection> c) {
    asio::error_code ignored;
    c->sock.set_option(asio::ip::tcp::no_delay(true), ignored);  // each write is a whole message
    // A relay that vanishes without a word is noticed as a lost connection.
    net::enable_keepalive(c->sock.native_handle());
    c->out.push_back(framed(*c, proto::build_join(username())));
    auto sent = [this, c](const asio::error_code& ec, std::size_t) {
        c->out.pop_front();
        Dialled r{ConnectError::none, {}};
        if (c->closed_by_us) r.kind = ConnectError::cancelled;
        else if (ec) r = {ConnectError::other, "JOIN non inviato"};
        report_attempt(*c, r);
    };
    if (c->tls) asio::async_write(*c->tls, asio::buffer(c->out.front()), std::move(sent));
    else asio::async_write(c->sock, asio::buffer(c->out.front()), std::move(sent));
}

// Network thread: the attempt itself.
void Session::run_attempt(const std::string& typed, std::shared_ptr<Connection> c, std::error_code opened) {
    auto target = choose_address(typed);
    if (!target) {
        close_connection(*c);
        ui_.post([this, serial = c->serial] {
            settle(attempt_, link_, serial, [&](std::shared_ptr<Connection>) {
                ui_.log(status_line("Server non trovato"));
                attempt_failed();
            });
        });
        return;
    }
    if (opened) {
        report_attempt(*c, {ConnectError::other, opened.message()});
        return;
    }
    c->pinned = pinned_target(*target);
    dial(c, target->ip.value_or(""), target->port, std::chrono::milliseconds(connect_timeout_ms),
         [this, c, target = *target](Dialled r) {
             if (r.kind == ConnectError::none) return secure(c, target);
             if (c->pinned) pinned_failed_ = true;  // the relay may have moved: next time, where it is announced
             report_attempt(*c, r);
         });
}

// Where the trusted key last answered, unless the last connect there failed.
std::optional<ServerAddress> Session::pinned_address() {
    if (pinned_failed_ || trust_->trusted().origin == TrustOrigin::none) return std::nullopt;
    auto last = trust_->last_address();
    return last ? read_address_line(*last) : std::nullopt;
}

bool Session::pinned_target(const ServerAddress& target) {
    auto pinned = pinned_address();
    return pinned && pinned->ip == target.ip && pinned->port == target.port;
}

std::optional<ServerAddress> Session::choose_address(const std::string& typed) {
    std::string host = proto::trim(typed);
    std::optional<ServerAddress> with_port;
    // "host:port" reads as server.txt's line does; a host alone keeps the port last learned.
    if (host.find(':') != std::string::npos) with_port = read_address_line(host);
    bool typed_any = with_port || (!host.empty() && proto::lower(host) != "auto");
    // Beacons do not move a desk that trusts a key away from where it answered,
    // nor from the address the administrator's file gives.
    if (!typed_any) {
        std::optional<ServerAddress> kept = pinned_address();
        if (!kept && !pinned_failed_) {
            std::string admin = trust_->trusted().address;
            if (!admin.empty()) kept = read_address_line(admin);
        }
        if (kept) {
            std::lock_guard lock(address_lock_);
            address_ = *kept;
            return address_;
        }
    }
    {
        std::lock_guard lock(address_lock_);
        if (with_port) address_ = *with_port;
        else if (!host.empty() && proto::lower(host) != "auto") address_.ip = host;
        if (has_address(address_)) return address_;
    }
    // The file is read outside the lock; a beacon heard meanwhile wins.
    auto from_file = get_server_from_file();
    if (!from_file) return std::nullopt;
    std::lock_guard lock(address_lock_);
    if (!has_address(address_)) address_ = *from_file;
    return address_;
}

void Session::connect() { request_attempt({Link::idle, Link::waiting_to_retry}); }

// One attempt at a time: a request while one is under way does nothing.
bool Session::request_attempt(std::initializer_list<Link> from) {
    if (!set_link(Link::searching, from)) return false;
    {
        std::string name = proto::capitalize(get_username());
        std::lock_guard lock(username_lock_);
        username_ = name;
    }
    ui_.log(status_line("Ricerca server..."));
    ui_.post([this] { try_connect(); }, attempt_delay_ms);
    return true;
}

// The request come due, on the UI thread: the attempt runs on the network
// thread (address, connect within connect_timeout_ms, keep-alive, JOIN), and
// its outcome comes back to the UI thread.
void Session::try_connect() {
    if (!set_link(Link::connecting, {Link::searching})) return;
    auto c = std::make_shared<Connection>(network_->io(), ++attempts_);
    // Opened here: a socket belongs to the network namespace of the thread that opens it.
    asio::error_code opened;
    c->sock.open(asio::ip::tcp::v4(), opened);
    if (!opened) c->spare.open(asio::ip::tcp::v4(), opened);
    attempt_ = c;
    attempt_typed_ = typed_address();
    network_->post([this, typed = attempt_typed_, c, opened] { run_attempt(typed, c, opened); });
}

void Session::disconnect(bool manual) {
    if (!connected()) return;
    // Changed before the socket is woken, so its reader takes the end as ours
    // and does not report the relay gone.
    set_link(manual ? Link::idle : Link::waiting_to_retry);
    close_client();
    ui_.show_users({});
    ui_.log(system_line("Disconnesso dal server."));
    if (!manual) auto_reconnect();
}

void Session::close_client() {
    if (!client_) return;
    network_->post([c = std::move(client_)] { close_connection(*c); });
    client_.reset();
}

void Session::toggle(const std::string& typed) {
    remember_typed(typed);
    if (connected())
        disconnect(true);
    else
        connect();
}

void Session::auto_connect(const std::string& typed) {
    remember_typed(typed);
    if (!connected() && request_attempt({Link::idle})) starting_ = true;
}

}  // namespace desk
