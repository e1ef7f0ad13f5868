// Sessions: the handshake, the relay loop and the end of a session.
#include <algorithm>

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

// Registers conn under a unique name, unless its address already has a session.
std::optional<std::string> register_user(Hub& hub, const ConnPtr& conn, const std::string& base,
                                         const std::string& ip) {
    std::lock_guard g(hub.registry.lock);
    auto& r = hub.registry;
    std::string name = unique_name(r, base);
    bool taken = std::any_of(r.users.begin(), r.users.end(), [&](const UserRecord& u) { return u.entry.ip == ip; });
    if (taken) return std::nullopt;
    r.users.push_back({conn, {name, ip}});
    r.user_sockets[name] = conn;
    return name;
}

void add_to_clients(Hub& hub, const ConnPtr& conn) {
    std::lock_guard g(hub.registry.lock);
    std::vector<ConnPtr> next(*hub.registry.clients);
    next.push_back(conn);
    replace_clients(hub.registry, std::move(next));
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

// Reads until there is a message to handle: its bytes, or nothing when the
// connection failed or closed (`closed` tells which).
std::optional<std::string> read_message(const Connection& conn, proto::ClientReads& reads, bool& closed) {
    char buf[proto::server_read_size];
    for (;;) {
        long n = net::recv_some(conn.sock, buf, sizeof buf);
        if (n <= 0) {
            closed = n == 0;
            return std::nullopt;
        }
        if (auto msg = reads.next(std::string_view(buf, static_cast<std::size_t>(n)))) return msg;
    }
}

// The handshake: the registered name, or nothing when the session must end unregistered.
std::optional<std::string> handshake(Hub& hub, const ConnPtr& conn, const net::Peer& addr, proto::ClientReads& reads) {
    bool closed = false;
    auto first = read_message(*conn, reads, closed);
    if (!first && !closed) return std::nullopt;
    auto m = proto::read_client_message(first.value_or(""), true);
    if (m.kind == proto::ClientKind::undecodable) return std::nullopt;
    std::string requested = m.kind == proto::ClientKind::join ? m.name : addr.ip + ":" + std::to_string(addr.port);
    std::string base = clean_name(get_alias(users_path(hub), addr.ip, requested));
    auto name = register_user(hub, conn, base, addr.ip);
    if (!name) return std::nullopt;
    if (!hub.outbox.send(conn, message_of("YOU|" + *name + "|" + addr.ip))) {
        unregister(hub, conn.get());
        return std::nullopt;
    }
    add_to_clients(hub, conn);
    send_users(hub);
    log(hub, proto::now() + " - CONNESSO: " + *name + " [" + addr.ip + "]");
    broadcast(hub, "SISTEMA|" + *name + " è entrato");
    users_changed(hub);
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
void relay(Hub& hub, const ConnPtr& conn, const std::string& ip, proto::ClientReads& reads) {
    while (hub.running) {
        bool closed = false;
        auto bytes = read_message(*conn, reads, closed);
        if (!bytes) return;
        auto m = proto::read_client_message(*bytes, false);
        if (m.kind == proto::ClientKind::undecodable || m.kind == proto::ClientKind::malformed) return;
        if (m.kind != proto::ClientKind::msg && m.kind != proto::ClientKind::pmsg) continue;
        auto me = entry_of(hub, conn.get());
        if (!me) return;
        std::string text = clean_text(m.text);
        if (m.kind == proto::ClientKind::msg)
            relay_public(hub, me->name, ip, text);
        else
            relay_private(hub, me->name, ip, m.target, text);
    }
}

void end_session(Hub& hub, const ConnPtr& conn) {
    auto entry = entry_of(hub, conn.get()).value_or(proto::UserEntry{"?", "?"});
    if (!hub.server_stopping)
        log(hub, proto::now() + " - DISCONNESSO: " + entry.name + " [" + entry.ip + "]");
    unregister(hub, conn.get());
    send_users(hub);
    broadcast(hub, "SISTEMA|" + entry.name + " è uscito");
    end_connection(*conn);
    users_changed(hub);
}

}  // namespace

void handle_client(Hub& hub, ConnPtr conn, net::Peer addr) {
    proto::ClientReads reads;
    if (!handshake(hub, conn, addr, reads)) {
        end_connection(*conn);
        return;
    }
    relay(hub, conn, addr.ip, reads);
    end_session(hub, conn);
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
