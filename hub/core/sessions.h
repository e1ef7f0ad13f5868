#pragma once
// How the relay works inside, shared by its listener (listener.cpp), its run
// control (relay.cpp) and its sessions (sessions.cpp): not for the console.

#include <chrono>
#include <string>

#include "hub/core/run.h"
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

// Starts the session of an accepted connection, counted among those that have not joined.
void start_session(Run& run, const ConnPtr& conn);
// Gives back conn's admission among the connections that have not joined (once).
void leave_joining(Run& run, Connection& conn);
// Sends one whole line (line feed included) to every registered client.
void broadcast(Run& run, const std::string& line);

}  // namespace hub
