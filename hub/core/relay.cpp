// The relay's public face: what it forwards to its state.
#include "hub/core/relay.h"

#include "hub/core/state.h"

namespace hub {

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
