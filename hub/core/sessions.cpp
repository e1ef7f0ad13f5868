// Sessions: the handshake, the relay loop and the end of a session.
#include "hub/core/sessions.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "hub/core/aliases.h"
#include "hub/core/names.h"
#include "protocol/text.h"

namespace hub {

namespace {

// One encoding of a line, shared by every queue it goes into.
SharedLine shared(std::string line) { return std::make_shared<const std::string>(std::move(line)); }

std::string users_path(const RelayState& hub) { return hub.workdir + "/users.xml"; }

// Registers conn, greeting it with its "YOU"; its name, or nothing when refused.
std::optional<std::string> register_user(RelayState& hub, const ConnPtr& conn, const std::string& base,
                                         const std::string& ip, Outbox::Batch& batch) {
    return hub.registry.register_user(conn, base, ip, [&](const std::string& name) {
        return hub.outbox.queue(conn, shared(proto::build_you(name, ip)), batch);
    });
}

void broadcast_message(RelayState& hub, const SharedLine& msg) { hub.outbox.send_all(*hub.registry.connections(), msg); }

void users_changed(RelayState& hub) {
    hub.events.users_changed();
}

void read_next(RelayState& hub, const ConnPtr& conn, std::uint64_t run);

// The next batch waits the longer of the interval and the time the lists just
// queued take at the budgeted rate.
void wait_after_batch(RelayState& hub, std::size_t bytes) {
    std::chrono::duration<double> writing(static_cast<double>(bytes) / announce_bytes_per_second);
    auto wait = std::max<std::chrono::steady_clock::duration>(
        announce_interval, std::chrono::duration_cast<std::chrono::steady_clock::duration>(writing));
    std::lock_guard g(hub.announcements.lock);
    hub.announcements.next_at = std::chrono::steady_clock::now() + wait;
}

// Tells one batch: the list as it is now, then the notices in order. A
// newcomer reads only from now on, so nothing it writes comes anywhere before
// its own join.
void tell_batch(RelayState& hub, std::vector<Announcement> batch) {
    try {
        RunScope in(hub, batch.front().run);  // a stop took everything older
        if (in) {
            std::string notices;
            for (const auto& a : batch)
                if (a.run == batch.front().run) notices += a.notice;
            wait_after_batch(hub, send_users(hub));
            broadcast_message(hub, std::make_shared<const std::string>(std::move(notices)));
        }
    } catch (const std::exception&) {  // no memory: the batch goes untold, the sessions go on
    }
    for (const auto& a : batch)
        if (a.newcomer) asio::post(a.newcomer->sock.get_executor(), [&hub, c = a.newcomer, run = a.run] { read_next(hub, c, run); });
}

// Tells what is pending; what comes in the meantime waits for the next batch.
void tell_pending(RelayState& hub) {
    std::vector<Announcement> batch;
    {
        std::lock_guard g(hub.announcements.lock);
        batch.swap(hub.announcements.pending);
        hub.announcements.posted = false;
    }
    if (!batch.empty()) tell_batch(hub, std::move(batch));
}

// Queues a join or leave to be told; the first of a batch sends the batch
// on its way through `via`'s I/O threads.
void tell(RelayState& hub, const ConnPtr& via, Announcement a) {
    bool first;
    std::chrono::steady_clock::time_point at;
    {
        std::lock_guard g(hub.announcements.lock);
        hub.announcements.pending.push_back(std::move(a));
        first = !hub.announcements.posted;
        hub.announcements.posted = true;
        at = hub.announcements.next_at;
    }
    if (!first) return;
    try {
        auto io = via->sock.get_executor().get_inner_executor();
        if (at <= std::chrono::steady_clock::now()) return asio::post(io, [&hub] { tell_pending(hub); });
        auto timer = std::make_shared<asio::steady_timer>(io, at);
        timer->async_wait([&hub, timer](std::error_code) { tell_pending(hub); });
        std::lock_guard g(hub.announcements.lock);
        hub.announcements.wait = timer;
    } catch (const std::exception&) {  // no memory to post: told here and now
        tell_pending(hub);
    }
}

// Ends a session that never registered.
void end_unregistered(RelayState& hub, const ConnPtr& conn) {
    leave_joining(hub, *conn);
    end_connection(conn);
}

// The leave is told only while the session's run lasts: a stop logs its own
// line for every user it drops and tells the clients nothing.
void end_session(RelayState& hub, const ConnPtr& conn, std::uint64_t run) {
    try {
        RunScope in(hub, run);
        if (in) {
            auto entry = hub.registry.remove(conn.get()).value_or(proto::UserEntry{"?", "?"});
            log(hub, HistoryEntry({.kind = EntryKind::disconnected, .time = proto::now(), .sender = entry.name, .address = entry.ip}));
            tell(hub, conn, {run, proto::build_sistema(entry.name + " è uscito"), nullptr});
        }
    } catch (const std::exception&) {  // no memory: the leave goes untold, the connection still ends
    }
    conn->me.reset();
    end_connection(conn);
    users_changed(hub);
}

// Ends the session, whether it registered or not.
void end_any(RelayState& hub, const ConnPtr& conn, std::uint64_t run) {
    if (conn->me)
        end_session(hub, conn, run);
    else
        end_unregistered(hub, conn);
}

// The handshake, from the first message (nothing: the client closed before
// sending one). False when the session must end unregistered.
bool join(RelayState& hub, const ConnPtr& conn, std::uint64_t run, const std::optional<std::string>& first) {
    auto m = proto::read_client_message(first.value_or(""), true);
    if (m.kind == proto::ClientKind::undecodable) return false;
    const net::Peer& addr = conn->peer;
    std::string requested = m.kind == proto::ClientKind::join ? m.name : addr.ip + ":" + std::to_string(addr.port);
    std::string base = clean_name(get_alias(users_path(hub), addr.ip, requested));
    RunScope in(hub, run);
    if (!in) return false;
    Outbox::Batch you;
    auto name = register_user(hub, conn, base, addr.ip, you);
    leave_joining(hub, *conn);  // joined, or refused: either way no longer waiting
    hub.outbox.release(you);
    if (!name) return false;
    conn->me = proto::UserEntry{*name, addr.ip};
    try {
        log(hub, HistoryEntry({.kind = EntryKind::connected, .time = proto::now(), .sender = *name, .address = addr.ip}));
        users_changed(hub);
        tell(hub, conn, {run, proto::build_sistema(*name + " è entrato"), conn});
    } catch (const std::exception&) {  // no memory: untold, the session ends
        return false;
    }
    return true;
}

void relay_public(RelayState& hub, const ConnPtr& author, const std::string& text) {
    const proto::UserEntry& me = *author->me;
    log(hub, HistoryEntry({.kind = EntryKind::message, .time = proto::now(), .sender = me.name, .address = me.ip, .text = text}));
    hub.outbox.send_all(*hub.registry.connections(), shared(proto::build_relayed_msg(me.name, text)), author);
}

void relay_private(RelayState& hub, const ConnPtr& author, const std::string& target, const std::string& text) {
    const proto::UserEntry& me = *author->me;
    log(hub, HistoryEntry({.kind = EntryKind::private_message,
                           .time = proto::now(),
                           .sender = me.name,
                           .address = me.ip,
                           .target = clean_text(target),
                           .text = text}));
    if (ConnPtr to = hub.registry.find(target)) hub.outbox.send(to, shared(proto::build_relayed_pmsg(me.name, text)));
}

// Handles one message of a registered user; false when the session is to end.
bool relay(RelayState& hub, const ConnPtr& conn, std::uint64_t run, const std::string& bytes) {
    auto m = proto::read_client_message(bytes, false);
    if (m.kind == proto::ClientKind::undecodable || m.kind == proto::ClientKind::malformed) return false;
    if (m.kind != proto::ClientKind::msg && m.kind != proto::ClientKind::pmsg) return true;
    RunScope in(hub, run);
    if (!in) return false;
    std::string text = clean_text(m.text);
    if (m.kind == proto::ClientKind::msg)
        relay_public(hub, conn, text);
    else
        relay_private(hub, conn, m.target, text);
    return true;
}

// A read ended: handles its message, if it completed one, and reads on; or ends the session.
void on_read(RelayState& hub, const ConnPtr& conn, std::uint64_t run, std::error_code ec, std::size_t n) {
    bool first = conn->waiting_first;
    if (ec && !(first && ec == asio::error::eof)) return end_any(hub, conn, run);
    std::optional<std::string> msg;
    if (!ec) {
        msg = conn->reads.next(std::string_view(conn->in.data(), n));
        if (!msg) return read_next(hub, conn, run);  // only part of a character so far
    }
    if (first) {
        // A client that closes before writing joins under its address and leaves at its next read.
        conn->waiting_first = false;
        conn->first_message.cancel();
        if (!join(hub, conn, run, msg)) return end_any(hub, conn, run);
        return;  // it reads once its join is told
    } else if (!run_is_current(hub, run) || !relay(hub, conn, run, *msg)) {
        return end_session(hub, conn, run);
    }
    read_next(hub, conn, run);
}

void read_next(RelayState& hub, const ConnPtr& conn, std::uint64_t run) {
    conn->sock.async_read_some(asio::buffer(conn->in), [&hub, conn, run](std::error_code ec, std::size_t n) {
        try {
            on_read(hub, conn, run, ec, n);
        } catch (const std::exception&) {  // no memory for this one: it ends, the relay goes on
            end_any(hub, conn, run);
        }
    });
}

}  // namespace

void start_session(RelayState& hub, const ConnPtr& conn, std::uint64_t run) {
    asio::post(conn->sock.get_executor(), [&hub, conn, run] {
        try {
            bool ended;
            {
                std::lock_guard g(conn->out_lock);
                ended = conn->ended;
            }
            if (ended) return end_unregistered(hub, conn);  // a stop came first: no timer may hold it up
            // Silent too long: the read ends with the close, and the session unregistered.
            conn->first_message.expires_after(first_message_time);
            conn->first_message.async_wait([conn](std::error_code ec) {
                if (!ec && conn->waiting_first) end_connection(conn);
            });
            read_next(hub, conn, run);
        } catch (const std::exception&) {
            end_unregistered(hub, conn);
        }
    });
}

void broadcast(RelayState& hub, const std::string& line) { broadcast_message(hub, shared(line)); }

std::size_t send_users(RelayState& hub) {
    auto [entries, clients] = hub.registry.users_and_connections();
    auto list = shared(proto::build_users(entries));
    hub.outbox.send_state(*clients, list);
    return list->size() * clients->size();
}

void cancel_announcement_wait(RelayState& hub) {
    std::shared_ptr<asio::steady_timer> waiting;
    {
        std::lock_guard g(hub.announcements.lock);
        waiting = hub.announcements.wait.lock();
    }
    // Its handler holds it until it has run; it is cancelled on the I/O threads it waits on.
    if (waiting) asio::post(waiting->get_executor(), [waiting] { waiting->cancel(); });
}

void drop_announcements(RelayState& hub) {
    std::lock_guard g(hub.announcements.lock);
    hub.announcements.pending.clear();
    hub.announcements.posted = false;
}

}  // namespace hub
