#include "desk/core/session.h"

#include "desk/core/connection.h"
#include "desk/core/users.h"
#include "protocol/text.h"

namespace desk {

namespace {

std::string stamp() { return "[" + proto::now() + "] "; }

// A relay that is not ours may send line breaks and direction controls: in
// the chat view they would forge lines or senders.
std::string shown_name(std::string_view name) { return proto::replace_forging(name, U'_'); }
std::string shown_text(std::string_view text) { return proto::replace_forging(text, U' '); }

// Messages from others raise a notification; before "YOU" nobody is "others".
void notify_unless_mine(DeskState& state, DeskUi& ui, const std::string& title, const std::string& sender,
                        const std::string& text) {
    auto me = current_identity(state).my_name;
    if (me && !me->empty() && *me != sender) ui.notify(title, shown_name(sender) + ": " + shown_text(text));
}

}  // namespace

bool handle_line(DeskState& state, DeskUi& ui, const std::string& line) {
    proto::ServerLine r = proto::read_server_line(line);
    switch (r.kind) {
    case proto::ServerKind::msg:
        notify_unless_mine(state, ui, "Messaggio pubblico", r.name, r.text);
        ui.log(stamp() + shown_name(r.name) + ": " + shown_text(r.text));
        break;
    case proto::ServerKind::pmsg:
        notify_unless_mine(state, ui, "Messaggio privato", r.name, r.text);
        ui.log(stamp() + "[PRIVATO] " + shown_name(r.name) + ": " + shown_text(r.text));
        break;
    case proto::ServerKind::sistema: ui.log(stamp() + "[SISTEMA] " + shown_text(r.text)); break;
    case proto::ServerKind::you: {
        std::lock_guard lock(state.identity_lock);
        state.identity = Identity{r.name, r.ip};
        break;
    }
    case proto::ServerKind::users:
        ui.show_users(user_rows(users_to_show(std::move(r.users), current_identity(state))));
        break;
    case proto::ServerKind::malformed: ui.log("[DEBUG receive] " + shown_text(r.error)); return false;
    case proto::ServerKind::ignored: break;
    }
    return true;
}

void receive(DeskState& state, DeskUi& ui, std::shared_ptr<net::Socket> sock) {
    // Bounds: a read is 4 KiB and a line at most 16 MiB; a relay that goes
    // silent is noticed by the connection's keep-alive (net::dead_peer_seconds).
    proto::LineAssembler lines;
    char buf[proto::client_read_size];
    bool relay_gone = false;
    while (is_connected(state)) {
        net::ReadResult got = net::read_some(*sock, buf, sizeof buf);
        if (got.status == net::ReadStatus::closed || got.status == net::ReadStatus::dead_peer) relay_gone = true;
        if (got.status != net::ReadStatus::data) break;
        lines.feed(std::string_view(buf, got.bytes));
        // After a line that could not be read, the rest waits for the next read.
        while (auto line = lines.next_line())
            if (!handle_line(state, ui, *line)) break;
        if (lines.overflowed()) {
            relay_gone = true;
            break;
        }
    }
    if (relay_gone && is_connected(state)) ui.log(stamp() + "[SISTEMA] Server disconnesso");
    // A reader of an older connection never tears down a newer one.
    if (is_connected(state))
        ui.post([&state, &ui, sock] {
            if (state.client == sock) disconnect(state, ui, false);
        });
}

bool send(DeskState& state, DeskUi& ui, const std::string& text, const std::optional<std::string>& target) {
    if (text.empty() || !is_connected(state) || !state.client) return false;
    std::string me = current_identity(state).my_name.value_or("");
    if (target) {
        if (!net::send_all(*state.client, proto::build_client_message({"PMSG", me, *target, text}))) return false;
        ui.log(stamp() + "[PRIVATO A " + shown_name(*target) + "] " + shown_text(text));
    } else if (!net::send_all(*state.client, proto::build_client_message({"MSG", me, text}))) {
        return false;
    }
    return true;
}

}  // namespace desk
