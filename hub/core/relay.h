#pragma once
// The relay without a window: what the console, the headless mode, the
// benchmark driver and the tests start, stop and read.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "hub/core/history.h"
#include "hub/core/outbox_limits.h"
#include "protocol/messages.h"

namespace hub {

inline const std::string HOST = "0.0.0.0";
inline constexpr std::uint16_t PORT = proto::chat_port;

// How the relay reaches its window. Called from the relay's threads; no call
// may wait for the window's thread.
class RelayEvents {
public:
    virtual ~RelayEvents() = default;
    virtual void line_logged() = 0;    // a history entry was added
    virtual void users_changed() = 0;  // someone joined or left
    virtual void address_known(const std::string& ip, int port) = 0;
};

struct RelayOptions {
    std::string workdir = ".";  // users.xml is read from here
    std::size_t history_keep = History::default_keep;
    OutboxLimits limits{};
};

struct RelayState;

class Relay {
public:
    // `events` outlives the relay.
    explicit Relay(RelayEvents& events, RelayOptions options = {});
    // Quietly, like a stop without its lines; waits for every relay thread.
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Starts the relay; an error says why it could not (a taken port, say).
    // Started already: nothing happens.
    std::error_code start();
    // Drops everyone, logs who left and "SERVER FERMATO"; its threads have
    // ended when it returns.
    void stop();
    bool running() const;

    // Registered users in the order they joined, as they are now.
    std::vector<proto::UserEntry> users() const;
    const History& history() const;
    // Adds an entry to the history and tells the window; a notice of the relay's own, without time.
    void log(HistoryEntry entry);
    void log(std::string_view notice);

private:
    friend class RelayTestPeer;
    std::unique_ptr<RelayState> state_;
};

}  // namespace hub
