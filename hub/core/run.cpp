// One run: its I/O threads, the stall sweep and the end of it all.
#include "hub/core/run.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <asio/post.hpp>

#include "hub/core/state.h"
#include "net/socket.h"

namespace hub {

using namespace std::chrono_literals;

namespace {

// How often the writes that made no progress are looked at.
constexpr auto sweep_interval = 1s;

void thread_ended(RelayState& hub) {
    std::lock_guard g(hub.threads_lock);
    --hub.live_threads;
    hub.threads_done.notify_all();
}

// An I/O thread. Handlers keep their errors to themselves; this is the last resort.
void serve(Run& r) {
    for (;;) {
        try {
            r.io.run();
            break;
        } catch (const std::exception&) {
        }
    }
    thread_ended(r.hub);
}

bool start_thread(Run& r) {
    {
        std::lock_guard g(r.hub.threads_lock);
        ++r.hub.live_threads;
    }
    try {
        r.pool.emplace_back([&r] { serve(r); });
        return true;
    } catch (const std::exception&) {
        thread_ended(r.hub);
        return false;
    }
}

// Ends, now and then, the connections whose writes stalled.
void sweep_after(Run& r) {
    r.sweep_timer.expires_after(sweep_interval);
    r.sweep_timer.async_wait([&r](std::error_code ec) {
        if (ec || r.stopped) return;
        r.hub.outbox.end_stalled(r.conns.snapshot());
        sweep_after(r);
    });
}

}  // namespace

// One I/O thread per processor the relay may run on, less one for the
// console and the rest of the machine. Measured on two processors shared
// with a busy program, a second I/O thread only took turns with the two of
// them: with one, more deliveries at 50 to 1,000 clients, and at 50 the
// slowest hundredth of them in 1 ms instead of 6. On one processor, one thread.
unsigned pool_size(unsigned told) {
    if (told > 0) return told;
    return std::max(1u, net::usable_processors() - 1);
}

Run::Run(RelayState& hub, std::uint64_t number, unsigned threads)
    : hub(hub), number(number), threads(threads), io(static_cast<int>(threads)), work(io.get_executor()),
      strand(io.get_executor()), acceptor(strand), accept_retry(strand), spare(strand), beacon(strand),
      sweep_timer(strand) {}

bool Run::start_threads() {
    for (unsigned i = 0; i < threads; ++i)
        if (!start_thread(*this)) break;
    return !pool.empty();
}

void Run::begin() {
    asio::post(strand, [this] {
        try {
            accept_next(*this);
            beacon.start(proto::build_beacon(get_local_ip(), PORT));  // without it the run goes on without beacon
            sweep_after(*this);
        } catch (const std::exception&) {
        }
    });
}

void Run::shut_down() {
    if (!stopped.exchange(true)) {
        for (const auto& c : conns.close()) end_connection(c);
        asio::post(strand, [this] {
            std::error_code ignored;
            acceptor.close(ignored);
            accept_retry.cancel();
            spare.close(ignored);
            beacon.close();
            sweep_timer.cancel();
        });
        work.reset();
    }
    for (auto& t : pool)
        if (t.joinable()) t.join();
    conns.drop_starts();  // a run whose threads never started: no socket may outlive io
}

std::string get_local_ip() { return net::local_address_probe().value_or("127.0.0.1"); }

}  // namespace hub
