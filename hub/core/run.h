#pragma once
// One run of the relay, from a start to its stop: its I/O threads, listener,
// beacon and connections.

#include <atomic>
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

#include "hub/core/beacon.h"
#include "hub/core/outbox.h"

namespace hub {

struct RelayState;

struct Run {
    Run(RelayState& hub, std::uint64_t number, unsigned threads);
    ~Run() { shut_down(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // False when not even one I/O thread could start.
    bool start_threads();
    // Accepting, the beacon and the stall sweep begin.
    void begin();
    // Every connection ends, the listener, beacon and sweep are cancelled; the
    // threads end once the last handler has run.
    void shut_down();

    RelayState& hub;
    const std::uint64_t number;
    const unsigned threads;
    // Before io: connections leave it as io's last handlers let go of them.
    ConnectionList conns;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    // The listener, the beacon and the stall sweep take turns on this one.
    Strand strand;
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer accept_retry;
    // A descriptor kept in reserve: out of descriptors, it is let go for a
    // moment to take a waiting connection and refuse it.
    asio::ip::udp::socket spare;
    Beacon beacon;
    asio::steady_timer sweep_timer;
    std::atomic<bool> stopped{false};
    std::vector<std::thread> pool;
};

// I/O threads of a run: one per processor the relay may run on, less one,
// unless told.
unsigned pool_size(unsigned told);

// The listener (listener.cpp). An error when the port cannot be had.
std::error_code listen(Run& run);
// Strand: takes the next connections.
void accept_next(Run& run);

// The address the beacon and the console give: the one a LAN peer reaches.
std::string get_local_ip();

}  // namespace hub
