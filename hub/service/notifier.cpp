/*
 * Reads the environment once, at construction; the messages that follow depend on what was found
 * then.
 */
#include "hub/service/notifier.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <systemd/sd-daemon.h>

namespace hub_service {

Notifier::Notifier() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    active_ = socket != nullptr && *socket != '\0';
    std::uint64_t usec = 0;
    // Halves microseconds into milliseconds: 3000000 gives 1500. Below 2000 the division gives 0,
    // so 1 is the least interval.
    if (active_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        ping_interval_ = std::chrono::milliseconds(std::max<std::uint64_t>(usec / 2000, 1));
}

void Notifier::ready() {
    if (active_) sd_notify(0, "READY=1\nSTATUS=In ascolto");
}

void Notifier::stopping() {
    if (active_) sd_notify(0, "STOPPING=1");
}

void Notifier::watchdog() {
    if (active_) sd_notify(0, "WATCHDOG=1");
}

}  // namespace hub_service
