#pragma once
// How the relay works inside, shared by its listener (listener.cpp), its run
// control (relay.cpp) and its sessions (sessions.cpp): not for the console.

#include <chrono>
#include <cstdint>
#include <string>

#include "hub/core/state.h"

namespace hub {

// A client writes its join at once; a connection silent this long is closed.
inline constexpr std::chrono::seconds first_message_time{10};
// Connections the system has completed but the relay has not taken yet. A
// newcomer waits behind every one of them: under a flood a long queue is all
// refusals to work through first, so it is kept short. But a full queue
// turns every connection away for a second: a thousand desks coming back at
// once must fit.
inline constexpr int listen_backlog = 1024;
// A failed accept (no descriptors or memory for a moment) is tried again after this.
inline constexpr std::chrono::milliseconds accept_retry_time{100};

// Batches follow each other at least this far apart while joins pour in, and
// farther when their lists are big: a user list to everyone costs as many
// copies of the list as there are users (at 10,000 users, 2 GB).
inline constexpr std::chrono::milliseconds announce_interval{100};
inline constexpr double announce_bytes_per_second = 250e6;

// Whether work of run `run` may still go on: that run has not been stopped.
inline bool run_is_current(const RelayState& hub, std::uint64_t run) { return hub.running && hub.current_run == run; }

// What a handler of a run makes known (a join, a message, a leave, the start
// lines) goes inside one of these: it opens only while its run is current, and
// a stop waits for every open one to close before it goes on. So each such
// step lies wholly before the stop's lines, or does not happen at all. Opening
// and closing one costs two atomic steps.
class RunScope {
public:
    RunScope(RelayState& hub, std::uint64_t run);
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;
    explicit operator bool() const { return open_; }

private:
    void leave();
    RelayState& hub_;
    bool open_ = false;
};

// Starts the session of an accepted connection of run `run`, counted among
// those that have not joined; it ends on the connection's strand.
void start_session(RelayState& hub, const ConnPtr& conn, std::uint64_t run);

// Queues the current user list on every registered client; returns the bytes
// queued. One caller at a time (the batch of announcements): lists go out in
// the order they were taken.
std::size_t send_users(RelayState& hub);
// Ends the wait of a batch waiting for its time: it is told (or, its run
// over, dropped) at once. A stop calls it before it waits for the I/O threads.
void cancel_announcement_wait(RelayState& hub);
// Drops the announcements not told, once the run's I/O has ended.
void drop_announcements(RelayState& hub);
// Gives back conn's admission among the connections that have not joined (once). Its strand only.
void leave_joining(RelayState& hub, Connection& conn);

}  // namespace hub
