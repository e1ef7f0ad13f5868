#include "desk/core/session.h"

#include "desk/core/connection.h"
#include "desk/core/network.h"
#include "desk/core/users.h"
#include "protocol/text.h"

namespace desk {

namespace {

// Messages from others raise a notification; before "YOU" nobody is "others".
void notify_unless_mine(DeskState& state, DeskUi& ui, const std::string& title, const std::string& sender,
                        const std::string& text) {
    auto me = current_identity(state).my_name;
    if (me && !me->empty() && *me != sender)
        ui.notify(title, shown_name(sender) + ": " + shown_text(text));
}

}  // namespace

bool handle_line(DeskState& state, DeskUi& ui, const std::string& line) {
    proto::ServerLine r = proto::read_server_line(line);
    switch (r.kind) {
    case proto::ServerKind::msg:
        notify_unless_mine(state, ui, "Messaggio pubblico", r.name, r.text);
        ui.log({.kind = ChatKind::message, .time = proto::now(), .sender = r.name, .text = r.text});
        break;
    case proto::ServerKind::pmsg:
        notify_unless_mine(state, ui, "Messaggio privato", r.name, r.text);
        ui.log({.kind = ChatKind::private_message, .time = proto::now(), .sender = r.name, .text = r.text});
        break;
    case proto::ServerKind::sistema: ui.log(system_line(r.text)); break;
    case proto::ServerKind::you: {
        std::lock_guard lock(state.identity_lock);
        state.identity = Identity{r.name, r.ip};
        break;
    }
    case proto::ServerKind::users: ui.show_users(users_to_show(std::move(r.users), current_identity(state))); break;
    case proto::ServerKind::malformed:
        ui.log({.kind = ChatKind::debug, .source = "receive", .text = r.error});
        return false;
    case proto::ServerKind::ignored: break;
    }
    return true;
}

namespace {

// Network thread. A relay that closed, went silent past the keep-alive
// (timed_out) or sent a line past its bound is gone; a failure of ours is not.
void reading_ended(DeskState& state, DeskUi& ui, const Connection& c, bool relay_gone) {
    if (relay_gone && is_connected(state)) ui.log(system_line("Server disconnesso"));
    // A reader of an older connection never tears down a newer one.
    if (is_connected(state))
        ui.post([&state, &ui, serial = c.serial] {
            if (state.client && state.client->serial == serial) disconnect(state, ui, false);
        });
}

// Bounds: a read is 4 KiB and a line at most 16 MiB; a relay that goes
// silent is noticed by the connection's keep-alive (net::dead_peer_seconds).
void read_next(DeskState& state, DeskUi& ui, std::shared_ptr<Connection> c) {
    if (!is_connected(state)) return;
    c->sock.async_read_some(asio::buffer(c->buf), [&state, &ui, c](const asio::error_code& ec, std::size_t n) {
        if (ec == asio::error::operation_aborted || c->closed_by_us) return;  // closed on our side
        if (ec) {
            reading_ended(state, ui, *c, ec == asio::error::eof || ec == asio::error::timed_out);
            return;
        }
        c->lines.feed(std::string_view(c->buf.data(), n));
        // After a line that could not be read, the rest waits for the next read.
        while (auto line = c->lines.next_line())
            if (!handle_line(state, ui, *line)) break;
        if (c->lines.overflowed()) {
            reading_ended(state, ui, *c, true);
            return;
        }
        read_next(state, ui, std::move(c));
    });
}

// UI thread: the message goes out on the network thread, after any before it.
void queue_message(DeskState& state, std::string message) {
    state.network->post([c = state.client, m = std::move(message)]() mutable { queue_write(std::move(c), std::move(m)); });
}

}  // namespace

void receive(DeskState& state, DeskUi& ui, std::shared_ptr<Connection> c) {
    state.network->post([&state, &ui, c] { read_next(state, ui, c); });
}

SendResult send(DeskState& state, DeskUi& ui, const std::string& text, const Addressee& to) {
    if (text.empty() || !is_connected(state) || !state.client) return SendResult::kept;
    // Meant for one user, it must not reach everyone unasked.
    if (to.kind == Addressee::Kind::gone) {
        ui.log(system_line(shown_name(to.name) + " non è più connesso: messaggio non inviato"));
        return SendResult::refused;
    }
    std::string me = current_identity(state).my_name.value_or("");
    if (to.kind == Addressee::Kind::user) {
        queue_message(state, proto::build_pmsg(me, to.name, text));
        ui.log({.kind = ChatKind::private_sent, .time = proto::now(), .target = to.name, .text = text});
    } else {
        queue_message(state, proto::build_msg(me, text));
    }
    return SendResult::sent;
}

}  // namespace desk
