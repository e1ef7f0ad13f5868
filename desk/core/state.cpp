#include "desk/core/state.h"

namespace desk {

ServerAddress current_address(DeskState& state) {
    std::lock_guard lock(state.address_lock);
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
    // A receive thread blocked on the socket gives up at once; the socket
    // closes when the last reference to it goes.
    net::wake(*state.client);
    state.client.reset();
}

}  // namespace desk
