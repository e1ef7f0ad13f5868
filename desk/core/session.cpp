#include "desk/core/session.h"

#include "desk/core/connection.h"
#include "desk/core/users.h"
#include "protocol/text.h"

namespace desk {

namespace {

std::string stamp() { return "[" + proto::now() + "] "; }

// Messages from others raise a notification; before "YOU" nobody is "others".
void notify_unless_mine(DeskState& state, DeskUi& ui, const std::string& title, const std::string& sender,
                        const std::string& text) {
    auto me = current_identity(state).my_name;
    if (me && !me->empty() && *me != sender) ui.notify(title, sender + ": " + text);
}

}  // namespace

bool handle_line(DeskState& state, DeskUi& ui, const std::string& line) {
    proto::ServerLine r = proto::read_server_line(line);
    switch (r.kind) {
    case proto::ServerKind::msg:
        notify_unless_mine(state, ui, "Messaggio pubblico", r.name, r.text);
        ui.log(stamp() + r.name + ": " + r.text);
        break;
    case proto::ServerKind::pmsg:
        notify_unless_mine(state, ui, "Messaggio privato", r.name, r.text);
        ui.log(stamp() + "[PRIVATO] " + r.name + ": " + r.text);
        break;
    case proto::ServerKind::sistema: ui.log(stamp() + "[SISTEMA] " + r.text); break;
    case proto::ServerKind::you: {
        std::lock_guard lock(state.identity_lock);
        state.identity = Identity{r.name, r.ip};
        break;
    }
    case proto::ServerKind::users:
        ui.show_users(user_rows(users_to_show(std::move(r.users), current_identity(state))));
        break;
    case proto::ServerKind::malformed: ui.log("[DEBUG receive] " + r.error); return false;
    case proto::ServerKind::ignored: break;
    }
    return true;
}

void receive(DeskState& state, DeskUi& ui, std::shared_ptr<net::Socket> sock) {
    proto::LineAssembler lines;
    char buf[proto::client_read_size];
    while (state.connected) {
        long n = net::recv_some(*sock, buf, sizeof buf);
        if (n == 0 && state.connected) ui.log(stamp() + "[SISTEMA] Server disconnesso");
        if (n <= 0) break;
        lines.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        // After a line that could not be read, the rest waits for the next read.
        while (auto line = lines.next_line())
            if (!handle_line(state, ui, *line)) break;
    }
    // A reader of an older connection never tears down a newer one.
    if (state.connected)
        ui.post([&state, &ui, sock] {
            if (state.client == sock) disconnect(state, ui, false);
        });
}

bool send(DeskState& state, DeskUi& ui, const std::string& text, const std::optional<std::string>& target) {
    if (text.empty() || !state.connected || !state.client) return false;
    std::string me = current_identity(state).my_name.value_or("");
    if (target) {
        if (!net::send_all(*state.client, proto::build_client_message({"PMSG", me, *target, text}))) return false;
        ui.log(stamp() + "[PRIVATO A " + *target + "] " + text);
    } else if (!net::send_all(*state.client, proto::build_client_message({"MSG", me, text}))) {
        return false;
    }
    return true;
}

}  // namespace desk
