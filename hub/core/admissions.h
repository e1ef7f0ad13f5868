#pragma once
// Bounds on the connections accepted whose handshake has not ended.

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

namespace hub {

// Connections that have not joined yet each hold a descriptor and a little
// memory before anything is known of them. One office machine has one
// client, which opens one connection at a time: a few per address leave room
// for a quick reconnect. In all: a thousand desks coming back at once after a
// restart must fit (as many as the listen queue holds), while a flood of
// silent connections holds at most this many descriptors and a few MiB for
// the first-message time, far below the descriptor limit.
inline constexpr int max_joining_per_address = 4;
inline constexpr int max_joining = 1024;
// Refused connections are logged at most this often, however many come.
inline constexpr std::chrono::seconds refusal_log_interval{60};

enum class Refusal { none, address_bound, total_bound, no_resources };

// Why connections are refused, as the log says it.
std::string refusal_text(Refusal why, const std::string& ip);

class Admissions {
public:
    // Counts a connection from ip, unless that passes a bound.
    Refusal admit(const std::string& ip);
    // One admission from ip fewer.
    void give_back(const std::string& ip);
    int count() const { return count_; }
    // True when a refusal at `now` is to be logged: none was for a refusal_log_interval.
    bool refusal_log_due(std::chrono::steady_clock::time_point now);

private:
    std::unordered_map<std::string, int> per_address_;
    int count_ = 0;
    std::optional<std::chrono::steady_clock::time_point> refusal_logged_;
};

}  // namespace hub
