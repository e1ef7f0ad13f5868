#pragma once
// What a Relay holds, for the relay's own files only. How the relay works
// inside is in sessions.h.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/steady_timer.hpp>

#include "hub/core/admissions.h"
#include "hub/core/history.h"
#include "hub/core/outbox.h"
#include "hub/core/registry.h"
#include "hub/core/relay.h"
#include "protocol/messages.h"

namespace hub {

// A join or a leave waiting to be told to everyone.
struct Announcement {
    std::uint64_t run;
    std::string notice;  // its "SISTEMA" line, line feed included
    ConnPtr newcomer;    // a join's connection: it reads once its join is told
};

// Joins and leaves are told in batches: one user list for all that changed
// since the last batch, then every notice in order. A thousand desks
// coming back at once then cost a few lists, not a list per join to each of
// them. Its own lock; never held with another one.
struct Announcements {
    std::mutex lock;
    std::vector<Announcement> pending;
    bool posted = false;  // a batch is on its way and takes all that is pending
    std::chrono::steady_clock::time_point next_at{};  // no batch before this
    std::weak_ptr<asio::steady_timer> wait;             // the batch waiting for next_at
};
// The I/O of one run (run.h).
struct Run;

struct RelayState {
    RelayState(RelayEvents& events, RelayOptions options);
    ~RelayState();
    RelayState(const RelayState&) = delete;
    RelayState& operator=(const RelayState&) = delete;

    RelayEvents& events;
    const std::string workdir;  // users.xml is read from here
    const unsigned io_threads;  // I/O threads of each start; 0: as the processors allow

    // Read anywhere without a lock; changed only under server_lock, together.
    std::atomic<bool> running{false};
    std::atomic<std::uint64_t> current_run{0};  // bumped by every stop: work of older runs ends
    std::atomic<int> publishing{0};     // RunScopes open; a stop waits for none to be left

    Registry registry;
    Admissions admissions;
    Announcements announcements;
    History history;
    Outbox outbox;

    std::mutex server_lock;  // guards `run`; start and stop hold it throughout
    std::unique_ptr<Run> run;

    // I/O threads still running, for tests that wait them out.
    std::mutex threads_lock;
    std::condition_variable threads_done;
    int live_threads = 0;
};

// Lifecycle
// Starts the relay; an error says why it could not (a taken port, say).
std::error_code start_server(RelayState& hub);
void stop_server(RelayState& hub);

// The relay
// Sends one whole line (line feed included) to every registered client.
void broadcast(RelayState& hub, const std::string& line);

// The chat history
// Adds an entry and tells the console; a notice of the relay's own, without time.
void log(RelayState& hub, HistoryEntry entry);
void log(RelayState& hub, std::string_view notice);

// Waits until no I/O thread of any run is left (timeout_ms < 0: no limit);
// false on time-out. A stop waits for them itself; a running relay has them.
bool wait_for_threads(RelayState& hub, int timeout_ms);

}  // namespace hub
