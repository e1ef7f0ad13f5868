// Sessions: the handshake, the relay loop and the end of a session. All on
// the run's I/O thread.
#include "hub/core/sessions.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include <asio/post.hpp>

#include "hub/core/aliases.h"
#include "hub/core/names.h"
#include "protocol/text.h"

namespace hub {

namespace {

std::string users_path(const RelayState& hub) { return hub.workdir + "/users.xml"; }

void read_next(Run& r, const ConnPtr& conn);

// Queues the current user list on every registered client; returns the bytes queued.
std::size_t send_users(Run& r) {
    auto [entries, clients] = r.hub.registry.users_and_connections();
    auto list = shared_line(proto::build_users(entries));
    r.outbox.send_state(*clients, list);
    return list->size() * clients->size();
}

// The next batch waits the longer of the interval and the time the lists just
// queued take at the budgeted rate.
void wait_after_batch(Run& r, std::size_t bytes) {
    std::chrono::duration<double> writing(static_cast<double>(bytes) / announce_bytes_per_second);
    auto wait = std::max<std::chrono::steady_clock::duration>(
        announce_interval, std::chrono::duration_cast<std::chrono::steady_clock::duration>(writing));
    r.announcements.next_at = std::chrono::steady_clock::now() + wait;
}

// Tells what is pending: the list as it is now, then the notices in order. A
// newcomer reads only from now on, so nothing it writes comes anywhere before
// its own join. What comes in the meantime waits for the next batch.
void tell_pending(Run& r) {
    std::vector<Announcement> batch;
    batch.swap(r.announcements.pending);
    r.announcements.posted = false;
    if (batch.empty()) return;
    std::string notices;
    for (const auto& a : batch) notices += a.notice;
    wait_after_batch(r, send_users(r));
    r.outbox.send_all(*r.hub.registry.connections(), shared_line(std::move(notices)));
    for (const auto& a : batch)
        if (a.newcomer) read_next(r, a.newcomer);
}

// Queues a join or leave to be told; the first of a batch sends the batch on its way.
void tell(Run& r, Announcement a) {
    auto& ann = r.announcements;
    ann.pending.push_back(std::move(a));
    if (std::exchange(ann.posted, true)) return;
    if (ann.next_at <= std::chrono::steady_clock::now()) return asio::post(r.io, [&r] { tell_pending(r); });
    ann.timer.expires_at(ann.next_at);
    ann.timer.async_wait([&r](std::error_code) { tell_pending(r); });
}

// Ends a session that never registered.
void end_unregistered(Run& r, const ConnPtr& conn) {
    leave_joining(r, *conn);
    end_connection(conn);
}

// Ends a registered session and tells everyone.
void end_session(Run& r, const ConnPtr& conn) {
    auto entry = r.hub.registry.remove(conn.get()).value_or(proto::UserEntry{"?", "?"});
    log(r.hub, HistoryEntry({.kind = EntryKind::disconnected, .time = proto::now(), .sender = entry.name, .address = entry.ip}));
    tell(r, {proto::build_sistema(entry.name + " è uscito"), nullptr});
    conn->me.reset();
    end_connection(conn);
    r.hub.events.users_changed();
}

// Ends the session, whether it registered or not.
void end_any(Run& r, const ConnPtr& conn) {
    if (conn->me)
        end_session(r, conn);
    else
        end_unregistered(r, conn);
}

// The handshake, from the first message (nothing: the client closed before
// sending one). False when the session must end unregistered.
bool join(Run& r, const ConnPtr& conn, const std::optional<std::string>& first) {
    auto m = proto::read_client_message(first.value_or(""), true);
    if (m.kind == proto::ClientKind::undecodable) return false;
    const net::Peer& addr = conn->peer;
    std::string requested = m.kind == proto::ClientKind::join ? m.name : addr.ip + ":" + std::to_string(addr.port);
    std::string base = clean_name(get_alias(users_path(r.hub), addr.ip, requested));
    // Its "YOU" is queued before anyone can find it: nothing meant for it comes first.
    auto name = r.hub.registry.register_user(conn, base, addr.ip, [&](const std::string& given) {
        return r.outbox.send(conn, shared_line(proto::build_you(given, addr.ip)));
    });
    leave_joining(r, *conn);  // joined, or refused: either way no longer waiting
    if (!name) return false;
    conn->me = proto::UserEntry{*name, addr.ip};
    log(r.hub, HistoryEntry({.kind = EntryKind::connected, .time = proto::now(), .sender = *name, .address = addr.ip}));
    r.hub.events.users_changed();
    tell(r, {proto::build_sistema(*name + " è entrato"), conn});
    return true;
}

void relay_public(Run& r, const ConnPtr& author, const std::string& text) {
    const proto::UserEntry& me = *author->me;
    log(r.hub, HistoryEntry({.kind = EntryKind::message, .time = proto::now(), .sender = me.name, .address = me.ip, .text = text}));
    r.outbox.send_all(*r.hub.registry.connections(), shared_line(proto::build_relayed_msg(me.name, text)), author);
}

void relay_private(Run& r, const ConnPtr& author, const std::string& target, const std::string& text) {
    const proto::UserEntry& me = *author->me;
    log(r.hub, HistoryEntry({.kind = EntryKind::private_message,
                             .time = proto::now(),
                             .sender = me.name,
                             .address = me.ip,
                             .target = clean_text(target),
                             .text = text}));
    if (ConnPtr to = r.hub.registry.find(target)) r.outbox.send(to, shared_line(proto::build_relayed_pmsg(me.name, text)));
}

// Handles one message of a registered user; false when the session is to end.
bool relay(Run& r, const ConnPtr& conn, const std::string& bytes) {
    auto m = proto::read_client_message(bytes, false);
    if (m.kind == proto::ClientKind::undecodable || m.kind == proto::ClientKind::malformed) return false;
    if (m.kind != proto::ClientKind::msg && m.kind != proto::ClientKind::pmsg) return true;
    std::string text = clean_text(m.text);
    if (m.kind == proto::ClientKind::msg)
        relay_public(r, conn, text);
    else
        relay_private(r, conn, m.target, text);
    return true;
}

// A read ended: handles its message, if it completed one, and reads on; or ends the session.
void on_read(Run& r, const ConnPtr& conn, std::error_code ec, std::size_t n) {
    bool first = conn->waiting_first;
    if (ec && !(first && ec == asio::error::eof)) return end_any(r, conn);
    std::optional<std::string> msg;
    if (!ec) {
        msg = conn->reads.next(std::string_view(conn->in.data(), n));
        if (!msg) return read_next(r, conn);  // only part of a character so far
    }
    if (first) {
        // A client that closes before writing joins under its address and leaves at its next read.
        conn->waiting_first = false;
        conn->first_message.cancel();
        if (!join(r, conn, msg)) return end_any(r, conn);
        return;  // it reads once its join is told
    }
    if (!relay(r, conn, *msg)) return end_session(r, conn);
    read_next(r, conn);
}

void read_next(Run& r, const ConnPtr& conn) {
    conn->sock.async_read_some(asio::buffer(conn->in), [&r, conn](std::error_code ec, std::size_t n) {
        try {
            on_read(r, conn, ec, n);
        } catch (const std::exception&) {
            // No memory for this one: its socket closes, and the read that
            // fails at once ends the session as any other end does.
            end_connection(conn);
            read_next(r, conn);
        }
    });
}

}  // namespace

void start_session(Run& r, const ConnPtr& conn) {
    // Silent too long: the read ends with the close, and the session unregistered.
    conn->first_message.expires_after(first_message_time);
    conn->first_message.async_wait([conn](std::error_code ec) {
        if (!ec && conn->waiting_first) end_connection(conn);
    });
    read_next(r, conn);
}

void leave_joining(Run& r, Connection& conn) {
    if (!conn.joining) return;
    conn.joining = false;
    r.admissions.give_back(conn.peer.ip);
}

void broadcast(Run& r, const std::string& line) { r.outbox.send_all(*r.hub.registry.connections(), shared_line(line)); }

}  // namespace hub
