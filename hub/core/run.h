#pragma once
// One run of the relay, from a start to its stop: its I/O thread and
// everything that thread alone touches (listener, beacon, admissions,
// announcements, connections and their queues).

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "hub/core/admissions.h"
#include "hub/core/beacon.h"
#include "hub/core/outbox.h"

namespace hub {

struct RelayState;

// A join or a leave waiting to be told to everyone.
struct Announcement {
    std::string notice;  // its "SISTEMA" line, line feed included
    ConnPtr newcomer;    // a join's connection: it reads once its join is told
};

// Joins and leaves are told in batches: one user list for all that changed
// since the last batch, then every notice in order. A thousand desks
// coming back at once then cost a few lists, not a list per join to each of
// them.
struct Announcements {
    explicit Announcements(asio::io_context& io) : timer(io) {}
    std::vector<Announcement> pending;
    bool posted = false;  // a batch is on its way and takes all that is pending
    std::chrono::steady_clock::time_point next_at{};  // no batch before this
    asio::steady_timer timer;                         // the batch waiting for next_at
};

struct Run {
    explicit Run(RelayState& hub);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Starts the I/O thread, idle until begin(); an error when no thread could start.
    std::error_code start_thread();
    // Accepting, the beacon and the stall sweep begin on the I/O thread.
    void begin();
    // Ends the I/O thread: once this returns no handler runs any more, and
    // every member is the caller's alone.
    void stop_thread();

    RelayState& hub;
    // Before io: connections leave it as io's last handlers let go of them.
    ConnectionList conns;
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    Outbox outbox;
    Admissions admissions;
    Announcements announcements{io};
    asio::ip::tcp::acceptor acceptor{io};
    asio::steady_timer accept_retry{io};
    // A descriptor kept in reserve: out of descriptors, it is let go for a
    // moment to take a waiting connection and refuse it.
    asio::ip::udp::socket spare{io};
    Beacon beacon{io};
    asio::steady_timer sweep_timer{io};
    std::thread thread;
};

// The listener (listener.cpp). An error when the port cannot be had.
std::error_code listen(Run& run);
// Takes the next connections.
void accept_next(Run& run);

// The address the beacon and the console give: the one a LAN peer reaches.
std::string get_local_ip();

}  // namespace hub
