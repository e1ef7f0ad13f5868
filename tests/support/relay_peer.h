#pragma once
// What tests reach inside a relay beyond its public interface.

#include <chrono>
#include <future>
#include <mutex>
#include <string>

#include <asio/post.hpp>

#include "hub/core/relay.h"
#include "hub/core/run.h"
#include "hub/core/sessions.h"
#include "hub/core/state.h"

namespace hub {

class RelayTestPeer {
public:
    // Sends one whole line (line feed included) to every registered client,
    // from the relay's own thread, after what it is doing now.
    static void broadcast(Relay& relay, const std::string& line) {
        on_run(relay, [line](Run& run) { hub::broadcast(run, line); });
    }
    // True once the relay's I/O thread has ended (a stopped relay has none).
    static bool thread_ended(Relay& relay) {
        std::lock_guard g(relay.state_->control_lock);
        return !relay.state_->run;
    }
    // Connections accepted whose handshake has not ended; -1 when the relay
    // does not run or its thread does not answer within a few seconds.
    static int joining(Relay& relay) {
        auto count = std::make_shared<std::promise<int>>();
        auto answer = count->get_future();
        if (!on_run(relay, [count](Run& run) { count->set_value(run.admissions.count()); })) return -1;
        return answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? answer.get() : -1;
    }

private:
    template <class F>
    static bool on_run(Relay& relay, F work) {
        std::lock_guard g(relay.state_->control_lock);
        Run* run = relay.state_->run.get();
        if (run) asio::post(run->io, [run, work] { work(*run); });
        return run != nullptr;
    }
};

}  // namespace hub
