/*
 * Builds and tears down the client's state, copies its address and identity under their locks, and
 * posts socket closes to the network thread.
 */
#include "desk/core/state.h"

#include "desk/core/network.h"

namespace desk {

// Members initialise in declaration order, so network must stay declared before retry, which uses
// its io().
DeskState::DeskState()
    : network(std::make_unique<Network>()), retry(std::make_unique<RetryTimer>(network->io())) {}

DeskState::~DeskState() { stop_network(*this); }

ServerAddress current_address(DeskState& state) {
    std::lock_guard lock(state.address_lock);
    // The copy is made before the guard unlocks, so ip and port belong together.
    return state.address;
}

void store_address(DeskState& state, const ServerAddress& address) {
    std::lock_guard lock(state.address_lock);
    state.address = address;
}

Identity current_identity(DeskState& state) {
    std::lock_guard lock(state.identity_lock);
    return state.identity;
}

void close_client(DeskState& state) {
    if (!state.client) return;
    // The closure's reference keeps the connection alive until it is closed.
    state.network->post([c = std::move(state.client)] { close_connection(*c); });
    state.client.reset();
}

void stop_network(DeskState& state) {
    state.link = Link::idle;  // what the closes below end is ours, not the relay's
    // Capturing state by reference relies on finish() below waiting for the network thread.
    state.network->post([&state, a = state.attempt, c = state.client, b = state.beacons] {
        for (const auto& conn : {a, c})
            if (conn) close_connection(*conn);
        asio::error_code ignored;
        if (b) b->sock.close(ignored);
        state.retry->stopped = true;
        state.retry->timer.cancel();
    });
    state.network->finish();
}

}  // namespace desk
