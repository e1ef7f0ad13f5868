#include "desk/core/session.h"

#include "desk/core/network.h"
#include "desk/core/users.h"
#include "protocol/text.h"

namespace desk {

Session::Session(DeskUi& ui, TrustSources trust)
    : ui_(ui),
      network_(std::make_unique<Network>()),
      trust_(std::make_unique<RelayTrust>(std::move(trust))),
      tls_(tls::client_context()),
      retry_(std::make_unique<RetryTimer>(network_->io())) {}

Session::~Session() { stop(); }

Identity Session::identity() const {
    std::lock_guard lock(identity_lock_);
    return identity_;
}

ServerAddress Session::address() const {
    std::lock_guard lock(address_lock_);
    return address_;
}

void Session::stop() {
    set_link(Link::idle, {}, false);  // what the closes below end is ours, not the relay's
    network_->post([this, a = attempt_, c = client_, b = beacons_] {
        for (const auto& conn : {a, c})
            if (conn) close_connection(*conn);
        asio::error_code ignored;
        if (b) b->sock.close(ignored);
        retry_->stopped = true;
        retry_->timer.cancel();
    });
    network_->finish();
}

// Messages from others raise a notification; before "YOU" nobody is "others".
void Session::notify_unless_mine(const std::string& title, const std::string& sender, const std::string& text,
                                 bool is_private) {
    auto me = identity().my_name;
    if (me && !me->empty() && *me != sender)
        ui_.notify(title, shown_name(sender) + ": " + shown_text(text), is_private ? sender : std::string());
}

bool Session::handle_line(const std::string& line) {
    proto::ServerLine r = proto::read_server_line(line);
    switch (r.kind) {
    case proto::ServerKind::msg:
        notify_unless_mine("Messaggio pubblico", r.name, r.text, false);
        ui_.log({.kind = ChatKind::message, .time = proto::now(), .sender = r.name, .text = r.text});
        break;
    case proto::ServerKind::pmsg:
        notify_unless_mine("Messaggio privato", r.name, r.text, true);
        ui_.log({.kind = ChatKind::private_message, .time = proto::now(), .sender = r.name, .text = r.text});
        break;
    case proto::ServerKind::sistema: ui_.log(system_line(r.text)); break;
    case proto::ServerKind::you: {
        std::lock_guard lock(identity_lock_);
        identity_ = Identity{r.name, r.ip};
        break;
    }
    case proto::ServerKind::users: ui_.show_users(users_to_show(std::move(r.users), identity())); break;
    case proto::ServerKind::malformed:
        ui_.log({.kind = ChatKind::debug, .source = "receive", .text = r.error});
        return false;
    case proto::ServerKind::ignored: break;
    }
    return true;
}

// Network thread. A relay that closed, went silent past the keep-alive
// (timed_out) or sent a line past its bound is gone; a failure of ours is not.
void Session::reading_ended(const Connection& c, bool relay_gone) {
    if (relay_gone && connected()) ui_.log(system_line("Server disconnesso"));
    // A reader of an older connection never tears down a newer one.
    if (connected())
        ui_.post([this, serial = c.serial] {
            if (client_ && client_->serial == serial) disconnect(false);
        });
}

// Bounds: a read is 4 KiB and a line at most 16 MiB; a relay that goes
// silent is noticed by the connection's keep-alive (net::dead_peer_seconds).
void Session::read_next(std::shared_ptr<Connection> c) {
    if (!connected()) return;
    auto got = [this, c](const asio::error_code& ec, std::size_t n) {
        if (ec == asio::error::operation_aborted || c->closed_by_us) return;  // closed on our side
        if (ec) {
            reading_ended(*c, ec == asio::error::eof || ec == asio::error::timed_out || ec.category() == tls::category());
            return;
        }
        c->lines.feed(std::string_view(c->buf.data(), n));
        // After a line that could not be read, the rest waits for the next read.
        while (auto line = c->lines.next_line())
            if (!handle_line(*line)) break;
        if (c->lines.overflowed()) {
            reading_ended(*c, true);
            return;
        }
        read_next(std::move(c));
    };
    if (c->tls) c->tls->async_read_some(asio::buffer(c->buf), std::move(got));
    else c->sock.async_read_some(asio::buffer(c->buf), std::move(got));
}

void Session::receive(std::shared_ptr<Connection> c) {
    network_->post([this, c] { read_next(c); });
}

SendResult Session::send(const std::string& text, const Addressee& to) {
    if (text.empty() || !connected() || !client_) return SendResult::kept;
    // Meant for one user, it must not reach everyone unasked.
    if (to.kind == Addressee::Kind::gone) {
        ui_.log(system_line(shown_name(to.name) + " non è più connesso: messaggio non inviato"));
        return SendResult::refused;
    }
    // A line longer than the relay takes would end the connection.
    if (client_->encrypted && text.size() > proto::max_client_line - 1024) {
        ui_.log(system_line("Messaggio troppo lungo: non inviato (al massimo 64 KiB)"));
        return SendResult::refused;
    }
    std::string me = identity().my_name.value_or("");
    std::string message;
    if (to.kind == Addressee::Kind::user) {
        message = proto::build_pmsg(me, to.name, text);
        ui_.log({.kind = ChatKind::private_sent, .time = proto::now(), .target = to.name, .text = text});
    } else {
        message = proto::build_msg(me, text);
    }
    // Out on the network thread, after any message before it.
    network_->post([c = client_, m = std::move(message)]() mutable { queue_write(std::move(c), std::move(m)); });
    return SendResult::sent;
}

}  // namespace desk
