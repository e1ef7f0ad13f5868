// One run: its I/O thread, the stall sweep and the end of it all.
#include "hub/core/run.h"

#include <chrono>
#include <exception>
#include <system_error>

#include <asio/post.hpp>

#include "hub/core/state.h"
#include "net/socket.h"

namespace hub {

using namespace std::chrono_literals;

namespace {

// How often the writes that made no progress are looked at.
constexpr auto sweep_interval = 1s;

// Ends, now and then, the connections whose writes stalled.
void sweep_after(Run& r) {
    r.sweep_timer.expires_after(sweep_interval);
    r.sweep_timer.async_wait([&r](std::error_code ec) {
        if (ec) return;
        r.outbox.end_stalled(r.conns.all());
        sweep_after(r);
    });
}

// The I/O thread. A handler that runs out of memory ends what it was doing
// and no more (see sessions.cpp); this is the last resort.
void serve(Run& r) {
    for (;;) {
        try {
            r.io.run();
            return;
        } catch (const std::exception&) {
        }
    }
}

}  // namespace

Run::Run(RelayState& hub) : hub(hub), outbox(io, hub.limits) {}

// The thread has ended: the sockets close here, and io's last handlers let go of their connections.
Run::~Run() {
    stop_thread();
    for (const auto& c : conns.all()) end_connection(c);
    announcements.pending.clear();
    outbox.drop_marked();
}

std::error_code Run::start_thread() {
    try {
        thread = std::thread([this] { serve(*this); });
        return {};
    } catch (const std::system_error& e) {
        return e.code();
    }
}

void Run::begin() {
    asio::post(io, [this] {
        accept_next(*this);
        beacon.start(proto::build_beacon(get_local_ip(), PORT));  // without it the run goes on without beacon
        sweep_after(*this);
    });
}

void Run::stop_thread() {
    io.stop();
    if (thread.joinable()) thread.join();
}

std::string get_local_ip() { return net::local_address_probe().value_or("127.0.0.1"); }

}  // namespace hub
