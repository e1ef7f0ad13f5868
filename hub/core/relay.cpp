// Starting and stopping the relay, and its public face.
#include "hub/core/relay.h"

#include "hub/core/run.h"
#include "hub/core/sessions.h"
#include "hub/core/state.h"
#include "protocol/text.h"

namespace hub {

namespace {

// Ends the current run for good: once this returns, no handler of it
// registers, logs or relays anything more. Caller holds server_lock.
void close_run(RelayState& hub) {
    hub.running = false;
    ++hub.current_run;
    for (int open = hub.publishing.load(); open != 0; open = hub.publishing.load()) hub.publishing.wait(open);
}

// The run's I/O ended and waited for: the port is free when this returns.
// Caller holds server_lock.
void release_engine(RelayState& hub) {
    std::unique_ptr<Run> e = std::move(hub.run);
    cancel_announcement_wait(hub);  // the pool would wait it out, seconds when the lists are big
    if (e) e->shut_down();
    drop_announcements(hub);  // holds sockets of the ended run
}

}  // namespace

RunScope::RunScope(RelayState& hub, std::uint64_t run) : hub_(hub) {
    // Counted before the run is looked at, and a stop changes the run before
    // it counts: either this sees the stop, or the stop sees this and waits.
    hub.publishing.fetch_add(1);
    open_ = run_is_current(hub, run);
    if (!open_) leave();
}

RunScope::~RunScope() {
    if (open_) leave();
}

void RunScope::leave() {
    // Only a stop waits, and it has cleared `running` first.
    if (hub_.publishing.fetch_sub(1) == 1 && !hub_.running) hub_.publishing.notify_all();
}

RelayState::RelayState(RelayEvents& events, RelayOptions options)
    : events(events), workdir(std::move(options.workdir)), io_threads(options.io_threads), history(options.history_keep),
      outbox(options.limits) {}

// Quietly, like a stop without its lines; waits for every thread, which all use this state.
RelayState::~RelayState() {
    std::lock_guard g(server_lock);
    close_run(*this);
    registry.clear();
    release_engine(*this);
}

std::error_code start_server(RelayState& hub) {
    std::lock_guard g(hub.server_lock);
    if (hub.run) return {};  // running already
    std::uint64_t run = hub.current_run;
    auto e = std::make_unique<Run>(hub, run, pool_size(hub.io_threads));
    // A taken port: nothing is logged.
    if (auto ec = listen(*e)) return ec;
    if (!e->start_threads()) return std::make_error_code(std::errc::resource_unavailable_try_again);
    hub.admissions.clear();  // no connection of an older run is left: every admission was given back
    hub.running = true;
    {
        RunScope in(hub, run);
        std::string ip = get_local_ip();
        log(hub, "SERVER AVVIATO");
        log(hub, "IP SERVER: " + ip + ":" + std::to_string(PORT));
        hub.events.address_known(ip, PORT);
    }
    e->begin();
    hub.run = std::move(e);
    return {};
}

void stop_server(RelayState& hub) {
    std::lock_guard g(hub.server_lock);
    close_run(hub);
    for (const auto& u : hub.registry.clear())
        log(hub, HistoryEntry({.kind = EntryKind::disconnected, .time = proto::now(), .sender = u.name, .address = u.ip}));
    hub.events.users_changed();
    release_engine(hub);
    log(hub, "SERVER FERMATO");
}

void leave_joining(RelayState& hub, Connection& conn) {
    if (!conn.joining) return;
    conn.joining = false;
    hub.admissions.give_back(conn.peer.ip);
}

bool wait_for_threads(RelayState& hub, int timeout_ms) {
    std::unique_lock g(hub.threads_lock);
    auto none_left = [&] { return hub.live_threads == 0; };
    if (timeout_ms < 0) {
        hub.threads_done.wait(g, none_left);
        return true;
    }
    return hub.threads_done.wait_for(g, std::chrono::milliseconds(timeout_ms), none_left);
}

Relay::Relay(RelayEvents& events, RelayOptions options)
    : state_(std::make_unique<RelayState>(events, std::move(options))) {}

Relay::~Relay() = default;

std::error_code Relay::start() { return start_server(*state_); }

void Relay::stop() { stop_server(*state_); }

bool Relay::running() const { return state_->running; }

std::vector<proto::UserEntry> Relay::users() const { return state_->registry.users(); }

const History& Relay::history() const { return state_->history; }

void Relay::log(HistoryEntry entry) { hub::log(*state_, std::move(entry)); }

void Relay::log(std::string_view notice) { hub::log(*state_, notice); }

void log(RelayState& hub, HistoryEntry entry) {
    hub.history.append(std::move(entry));
    hub.events.line_logged();
}

void log(RelayState& hub, std::string_view notice) { log(hub, system_entry(notice)); }

}  // namespace hub
