#pragma once
// What tests reach inside a relay beyond its public interface.

#include <string>

#include "hub/core/relay.h"
#include "hub/core/state.h"

namespace hub {

class RelayTestPeer {
public:
    // Sends one whole line (line feed included) to every registered client.
    static void broadcast(Relay& relay, const std::string& line) { hub::broadcast(*relay.state_, line); }
    // Waits until no I/O thread of any run is left (timeout_ms < 0: no limit); false on time-out.
    static bool wait_for_threads(Relay& relay, int timeout_ms) { return hub::wait_for_threads(*relay.state_, timeout_ms); }
    // Connections accepted whose handshake has not ended.
    static int joining(Relay& relay) { return relay.state_->admissions.count(); }
};

}  // namespace hub
