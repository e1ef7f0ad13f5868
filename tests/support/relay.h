#pragma once
// A relay core in the test's own process, for every test that needs a real
// relay: a working folder of its own, started in a host of the private LAN,
// and stopped with its threads waited for when it goes.

#include <QTemporaryDir>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "hub/core/relay.h"

namespace testing_support {

// A console stand-in: counts what the relay tells its window.
struct EventsRecorder : hub::RelayEvents {
    std::atomic<int> lines{0}, user_redraws{0};
    std::mutex m;
    std::vector<std::string> addresses;  // "ip:port", one per start
    void line_logged() override { ++lines; }
    void users_changed() override { ++user_redraws; }
    void address_known(const std::string& ip, int port) override {
        std::lock_guard g(m);
        addresses.push_back(ip + ":" + std::to_string(port));
    }
};

// Starts `relay` with its threads in LAN host `host` (0: the test's own namespace).
std::error_code start_in_host(hub::Relay& relay, int host);

class TestRelay {
public:
    enum class Start { now, later };
    // Bounds of the fixture's own waits: generous, for a loaded machine under the sanitizers.
    static constexpr int start_ms = 5000;

    // Start::now ends the test program when the relay does not start: nothing
    // after it could mean anything. `host`: the LAN host it runs in (0: the
    // test's own namespace), at every start.
    explicit TestRelay(Start start = Start::now, int host = 0, hub::OutboxLimits limits = {});
    // Stops the relay, its thread ended.
    ~TestRelay();
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    // True once the relay runs (it logs its start and reports its address
    // before it returns); false when it could not start.
    [[nodiscard]] bool start();
    // Stops a running relay; false when its I/O thread outlived the stop.
    [[nodiscard]] bool stop();
    // Waits until exactly `count` users are registered; false when that does not happen within the time.
    [[nodiscard]] bool wait_for_users(std::size_t count, int timeout_ms = 5000);
    // Sends one whole line (line feed included) to every registered client.
    void broadcast(const std::string& line);

    QTemporaryDir dir;       // its working folder: users.xml is read from here
    EventsRecorder events;   // the relay's window
    hub::Relay core;

private:
    int host_;
};

}  // namespace testing_support
