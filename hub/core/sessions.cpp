// Sessions: the handshake, the relay loop and the end of a session.
#include <algorithm>
#include <chrono>
#include <exception>

#include "hub/core/aliases.h"
#include "hub/core/hub.h"
#include "hub/core/names.h"
#include "protocol/text.h"

namespace hub {

namespace {

Message message_of(const std::string& msg) { return std::make_shared<const std::string>(msg + '\n'); }

std::string users_path(const Hub& hub) { return hub.workdir + "/users.xml"; }

void replace_clients(Registry& r, std::vector<ConnPtr> next) {
    r.clients = std::make_shared<const std::vector<ConnPtr>>(std::move(next));
}

// The name under which to register `base`: itself, or the first free "{base}_{i}".
std::string unique_name(const Registry& r, const std::string& base) {
    if (!r.user_sockets.contains(base)) return base;
    for (long i = 1;; ++i) {
        std::string candidate = base + "_" + std::to_string(i);
        if (!r.user_sockets.contains(candidate)) return candidate;
    }
}

// Registers conn under a unique name, unless its address already has a
// session. "YOU" is queued before the name is in any table, so nothing
// addressed to the newcomer can come before it.
std::optional<std::string> register_user(Hub& hub, const ConnPtr& conn, const std::string& base,
                                         const std::string& ip, Outbox::Batch& batch) {
    std::lock_guard g(hub.registry.lock);
    auto& r = hub.registry;
    std::string name = unique_name(r, base);
    bool taken = std::any_of(r.users.begin(), r.users.end(), [&](const UserRecord& u) { return u.entry.ip == ip; });
    if (taken) return std::nullopt;
    if (!hub.outbox.queue(conn, message_of("YOU|" + name + "|" + ip), batch)) return std::nullopt;
    r.users.push_back({conn, {name, ip}});
    r.user_sockets[name] = conn;
    std::vector<ConnPtr> next(*r.clients);
    next.push_back(conn);
    replace_clients(r, std::move(next));
    return name;
}

// Removes conn from every table where present; returns its entry if it had one.
std::optional<proto::UserEntry> unregister(Hub& hub, const Connection* conn) {
    std::lock_guard g(hub.registry.lock);
    auto& r = hub.registry;
    auto& clients = *r.clients;
    if (std::any_of(clients.begin(), clients.end(), [&](const ConnPtr& c) { return c.get() == conn; })) {
        std::vector<ConnPtr> next;
        next.reserve(clients.size());
        for (const auto& c : clients)
            if (c.get() != conn) next.push_back(c);
        replace_clients(r, std::move(next));
    }
    auto it = std::find_if(r.users.begin(), r.users.end(), [&](const UserRecord& u) { return u.conn.get() == conn; });
    if (it == r.users.end()) return std::nullopt;
    proto::UserEntry entry = it->entry;
    r.users.erase(it);
    auto s = r.user_sockets.find(entry.name);
    if (s != r.user_sockets.end() && s->second.get() == conn) r.user_sockets.erase(s);
    return entry;
}

std::optional<proto::UserEntry> entry_of(Hub& hub, const Connection* conn) {
    std::lock_guard g(hub.registry.lock);
    for (const auto& u : hub.registry.users)
        if (u.conn.get() == conn) return u.entry;
    return std::nullopt;
}

ConnPtr find_user(Hub& hub, const std::string& name) {
    std::lock_guard g(hub.registry.lock);
    auto it = hub.registry.user_sockets.find(name);
    return it == hub.registry.user_sockets.end() ? nullptr : it->second;
}

void users_changed(Hub& hub) {
    if (hub.ui) hub.ui->users_changed();
}

using Clock = std::chrono::steady_clock;

int ms_until(Clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
}

// Reads until there is a message to handle: its bytes, or nothing when the
// connection failed or closed (`closed` tells which) or the deadline passed.
std::optional<std::string> read_message(const Connection& conn, proto::ClientReads& reads, bool& closed,
                                        std::optional<Clock::time_point> deadline = std::nullopt) {
    char buf[proto::server_read_size];
    for (;;) {
        if (deadline && !net::wait_readable(conn.sock, ms_until(*deadline))) {
            closed = false;
            return std::nullopt;
        }
        long n = net::recv_some(conn.sock, buf, sizeof buf);
        if (n <= 0) {
            closed = n == 0;
            return std::nullopt;
        }
        if (auto msg = reads.next(std::string_view(buf, static_cast<std::size_t>(n)))) return msg;
    }
}

// The name the client asks for, from its first message; nothing when the
// session must end unregistered (a failed read, no message in time, bytes
// that are no text).
std::optional<std::string> requested_name(const ConnPtr& conn, const net::Peer& addr, proto::ClientReads& reads) {
    bool closed = false;
    auto first = read_message(*conn, reads, closed, Clock::now() + first_message_time);
    if (!first && !closed) return std::nullopt;
    auto m = proto::read_client_message(first.value_or(""), true);
    if (m.kind == proto::ClientKind::undecodable) return std::nullopt;
    return m.kind == proto::ClientKind::join ? m.name : addr.ip + ":" + std::to_string(addr.port);
}

// Tells everyone of the newcomer. Lost announcements (no memory) do not end the session.
void announce_join(Hub& hub, const std::string& name, const std::string& ip) {
    try {
        log(hub, proto::now() + " - CONNESSO: " + name + " [" + ip + "]");
        send_users(hub);
        broadcast(hub, "SISTEMA|" + name + " è entrato");
    } catch (const std::exception&) {
    }
    users_changed(hub);
}

// The handshake: the registered name, or nothing when the session must end unregistered.
std::optional<std::string> handshake(Hub& hub, const ConnPtr& conn, const net::Peer& addr, proto::ClientReads& reads,
                                     std::uint64_t run) {
    auto requested = requested_name(conn, addr, reads);
    if (!requested) return std::nullopt;
    std::string base = clean_name(get_alias(users_path(hub), addr.ip, *requested));
    RunScope in(hub, run);
    if (!in) return std::nullopt;
    Outbox::Batch you;
    auto name = register_user(hub, conn, base, addr.ip, you);
    leave_joining(hub, conn.get());  // joined, or refused: either way no longer waiting
    hub.outbox.release(you);
    if (name) announce_join(hub, *name, addr.ip);
    return name;
}

void relay_public(Hub& hub, const std::string& name, const std::string& ip, const std::string& text) {
    log(hub, user_entry(proto::now() + " - " + name + " [" + ip + "]: ", text));
    broadcast(hub, "MSG|" + name + "|" + text);
}

void relay_private(Hub& hub, const std::string& name, const std::string& ip, const std::string& target,
                   const std::string& text) {
    log(hub,
        user_entry(proto::now() + " - [PRIVATO] " + name + " [" + ip + "] -> " + clean_text(target) + ": ", text));
    if (ConnPtr to = find_user(hub, target)) hub.outbox.send(to, message_of("PMSG|" + name + "|" + text));
}

// The relay loop: returns when the session is to end.
void relay(Hub& hub, const ConnPtr& conn, const std::string& ip, proto::ClientReads& reads, std::uint64_t run) {
    while (hub.running && hub.run == run) {
        bool closed = false;
        auto bytes = read_message(*conn, reads, closed);
        if (!bytes) return;
        auto m = proto::read_client_message(*bytes, false);
        if (m.kind == proto::ClientKind::undecodable || m.kind == proto::ClientKind::malformed) return;
        if (m.kind != proto::ClientKind::msg && m.kind != proto::ClientKind::pmsg) continue;
        RunScope in(hub, run);
        if (!in) return;
        auto me = entry_of(hub, conn.get());
        if (!me) return;
        std::string text = clean_text(m.text);
        if (m.kind == proto::ClientKind::msg)
            relay_public(hub, me->name, ip, text);
        else
            relay_private(hub, me->name, ip, m.target, text);
    }
}

// The leave is told only while the session's run lasts: a stop logs its own
// line for every user it drops and tells the clients nothing.
void end_session(Hub& hub, const ConnPtr& conn, std::uint64_t run) {
    {
        RunScope in(hub, run);
        if (in) {
            auto entry = unregister(hub, conn.get()).value_or(proto::UserEntry{"?", "?"});
            log(hub, proto::now() + " - DISCONNESSO: " + entry.name + " [" + entry.ip + "]");
            send_users(hub);
            broadcast(hub, "SISTEMA|" + entry.name + " è uscito");
        }
    }
    end_connection(*conn);
    users_changed(hub);
}

}  // namespace

void handle_client(Hub& hub, ConnPtr conn, net::Peer addr, std::uint64_t run) {
    proto::ClientReads reads;
    std::optional<std::string> name;
    try {
        name = handshake(hub, conn, addr, reads, run);
    } catch (const std::exception&) {  // no memory: nothing of it was registered
    }
    leave_joining(hub, conn.get());  // where the handshake ended early
    if (!name) {
        end_connection(*conn);
        return;
    }
    try {
        relay(hub, conn, addr.ip, reads, run);
    } catch (const std::exception&) {
    }
    end_session(hub, conn, run);
}

void broadcast(Hub& hub, const std::string& msg) {
    std::shared_ptr<const std::vector<ConnPtr>> clients;
    {
        std::lock_guard g(hub.registry.lock);
        clients = hub.registry.clients;
    }
    hub.outbox.send_all(*clients, message_of(msg));
}

void send_users(Hub& hub) {
    // Lists are queued in the order they were taken: a lagging client keeps
    // only the newest queued, and that must be the newest of all.
    std::lock_guard order(hub.registry.users_send_lock);
    std::vector<proto::UserEntry> entries;
    std::shared_ptr<const std::vector<ConnPtr>> clients;
    {
        std::lock_guard g(hub.registry.lock);
        clients = hub.registry.clients;
        // One allocation, not one per user: a thousand joins at once each build a list.
        using Pair = std::pair<const Connection*, const proto::UserEntry*>;
        std::vector<Pair> entry_by_conn;
        entry_by_conn.reserve(hub.registry.users.size());
        for (const auto& u : hub.registry.users) entry_by_conn.emplace_back(u.conn.get(), &u.entry);
        std::sort(entry_by_conn.begin(), entry_by_conn.end());
        entries.reserve(clients->size());
        for (const auto& c : *clients) {
            auto it = std::lower_bound(entry_by_conn.begin(), entry_by_conn.end(), Pair{c.get(), nullptr});
            if (it != entry_by_conn.end() && it->first == c.get()) entries.push_back(*it->second);
        }
    }
    hub.outbox.send_state(*clients, message_of("USERS|" + proto::build_user_list(entries)));
}

std::vector<proto::UserEntry> registered_users(Hub& hub) {
    std::lock_guard g(hub.registry.lock);
    std::vector<proto::UserEntry> out;
    out.reserve(hub.registry.users.size());
    for (const auto& u : hub.registry.users) out.push_back(u.entry);
    return out;
}

}  // namespace hub
