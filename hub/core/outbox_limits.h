#pragma once
// How far a client may fall behind before the relay lets it go.

#include <chrono>
#include <cstddef>

namespace hub {

// A connection is shut down when its queue passes `bytes`, or when it has
// taken nothing for `stall`. Lines are shared between queues, so the
// bound measures how far a client lags, not memory: a slow but living client
// gets room to catch up (a thousand users joining at once send each of them
// megabytes of user lists), one that stops reading is let go after `stall`.
struct OutboxLimits {
    std::size_t bytes = 16u << 20;
    std::chrono::milliseconds stall{10'000};
    // A client this far behind gets the newest state line in place of one
    // still waiting; a client that keeps up gets every one.
    std::size_t state_lag = 16u << 10;
};

}  // namespace hub
