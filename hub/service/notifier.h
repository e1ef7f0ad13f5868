#pragma once
// What the relay tells systemd when it runs as a service: ready once it
// listens, stopping when it stops, and a watchdog ping from its own I/O loop,
// so that a loop that hangs gets the service restarted. Outside a service
// (no NOTIFY_SOCKET) every call does nothing.

#include <chrono>
#include <optional>

namespace hub_service {

class Notifier {
public:
    Notifier();

    bool active() const { return active_; }
    void ready();
    void stopping();
    void watchdog();
    // How often to ping: half the interval systemd gave, or nothing when it
    // asked for no watchdog.
    std::optional<std::chrono::milliseconds> ping_interval() const { return ping_interval_; }

private:
    bool active_ = false;
    std::optional<std::chrono::milliseconds> ping_interval_;
};

}  // namespace hub_service
