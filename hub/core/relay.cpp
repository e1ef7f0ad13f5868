// Starting and stopping the relay, and its public face.
#include "hub/core/relay.h"

#include <system_error>

#include <asio/post.hpp>

#include "hub/core/run.h"
#include "hub/core/state.h"
#include "protocol/text.h"

namespace hub {

namespace {

std::error_code start_run(RelayState& hub) {
    std::lock_guard g(hub.control_lock);
    if (hub.run) return {};  // running already
    auto run = std::make_unique<Run>(hub);
    // A taken port: nothing is logged.
    if (auto ec = listen(*run)) return ec;
    if (auto ec = run->start_thread()) return ec;
    hub.running = true;
    std::string ip = get_local_ip();
    log(hub, "SERVER AVVIATO");
    log(hub, "IP SERVER: " + ip + ":" + std::to_string(PORT));
    hub.events.address_known(ip, PORT);
    run->begin();  // after the start's lines: nothing of the run comes before them
    hub.run = std::move(run);
    return {};
}

// Ends the run's I/O thread, then drops everyone. Caller holds control_lock.
// Returns who was registered.
std::vector<proto::UserEntry> end_run(RelayState& hub) {
    hub.running = false;
    if (hub.run) hub.run->stop_thread();
    auto dropped = hub.registry.clear();
    hub.run.reset();  // closes every connection
    return dropped;
}

void stop_run(RelayState& hub) {
    std::lock_guard g(hub.control_lock);
    for (const auto& u : end_run(hub))
        log(hub, HistoryEntry({.kind = EntryKind::disconnected, .time = proto::now(), .sender = u.name, .address = u.ip}));
    hub.events.users_changed();
    log(hub, "SERVER FERMATO");
}

}  // namespace

RelayState::RelayState(RelayEvents& events, RelayOptions options)
    : events(events), workdir(std::move(options.workdir)), limits(options.limits), history(options.history_keep) {}

// Quietly, like a stop without its lines.
RelayState::~RelayState() {
    std::lock_guard g(control_lock);
    end_run(*this);
}

void log(RelayState& hub, HistoryEntry entry) {
    hub.history.append(std::move(entry));
    hub.events.line_logged();
}

void log(RelayState& hub, std::string_view notice) { log(hub, system_entry(notice)); }

Relay::Relay(RelayEvents& events, RelayOptions options)
    : state_(std::make_unique<RelayState>(events, std::move(options))) {}

Relay::~Relay() = default;

std::error_code Relay::start() { return start_run(*state_); }

void Relay::stop() { stop_run(*state_); }

bool Relay::running() const { return state_->running; }

std::vector<proto::UserEntry> Relay::users() const { return state_->registry.users(); }

const History& Relay::history() const { return state_->history; }

void Relay::log(HistoryEntry entry) { hub::log(*state_, std::move(entry)); }

void Relay::log(std::string_view notice) { hub::log(*state_, notice); }

}  // namespace hub
