#pragma once
// What a Relay holds, for the relay's own files only.
//
// Threads: a run has one I/O thread (run.h), which alone touches the run's
// connections, queues, admissions and announcements, without locks. The
// console's thread and the tests read two things while it runs, each behind
// its own lock: the registry (who is online) and the history. Start, stop
// and the relay's end hold `control_lock`; a stop ends the I/O thread before
// it touches anything of the run, so nothing of a run happens after its stop.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "hub/core/history.h"
#include "hub/core/outbox.h"
#include "hub/core/registry.h"
#include "hub/core/relay.h"

namespace hub {

struct Run;

struct RelayState {
    RelayState(RelayEvents& events, RelayOptions options);
    ~RelayState();
    RelayState(const RelayState&) = delete;
    RelayState& operator=(const RelayState&) = delete;

    RelayEvents& events;
    const std::string workdir;  // users.xml is read from here
    const OutboxLimits limits;

    std::atomic<bool> running{false};  // read anywhere; written under control_lock
    Registry registry;
    History history;

    std::mutex control_lock;  // start, stop and the end hold it throughout; guards `run`
    std::unique_ptr<Run> run;
};

// Adds an entry and tells the window; a notice of the relay's own, without time.
void log(RelayState& hub, HistoryEntry entry);
void log(RelayState& hub, std::string_view notice);

}  // namespace hub
