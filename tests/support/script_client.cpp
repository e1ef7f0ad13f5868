/*
 * Cuts the bytes read from a Wire into lines for scripted tests. Reading goes through fill(),
 * which appends to buffer_ and records the end of the connection in ended_. Calls that may read
 * several times fix one deadline first and hand each read what is left of it.
 */
#include "script_client.h"

#include <chrono>

#include "lan.h"

namespace testing_support {

namespace {
using Clock = std::chrono::steady_clock;
// A deadline already passed gives 0, never a negative time; the wire then still looks once at what
// has arrived.
int left_ms(Clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
}
}  // namespace

ScriptClient::ScriptClient(int host, const std::string& server_ip, const std::string& first,
                           const std::string& local_ip) {
    std::optional<lan::InHost> in;
    if (host > 0) in.emplace(host);
    wire_ = Wire::connect(server_ip, 5000, local_ip);
    if (connected() && !first.empty()) send(first);
}

bool ScriptClient::send(const std::string& bytes) { return wire_.send(bytes); }

bool ScriptClient::fill(int timeout_ms) {
    if (ended_) return false;
    Read r = wire_.read(buffer_, timeout_ms);
    if (r == Read::ended) ended_ = true;
    return r == Read::data;
}

std::optional<std::string> ScriptClient::line(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The buffer is searched before the wire is read, so lines received before the connection
        // ended can still be fetched afterwards.
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string out = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return out;
        }
        if (!fill(left_ms(deadline))) return std::nullopt;
    }
}

std::vector<std::string> ScriptClient::lines(std::size_t n, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<std::string> out;
    while (out.size() < n) {
        auto l = line(left_ms(deadline));
        if (!l) break;
        out.push_back(*l);
    }
    return out;
}

bool ScriptClient::closed_by_peer(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!ended_) {
        buffer_.clear();
        // fill() returns false both on time-out and at the end; ended_ tells the two apart.
        if (!fill(left_ms(deadline)) && !ended_) return false;
    }
    return true;
}

// A whole line still unread counts as noise, and so does a single new byte or the connection's
// end; an old partial line does not.
bool ScriptClient::silent(int timeout_ms) {
    if (buffer_.find('\n') != std::string::npos) return false;
    return !fill(timeout_ms) && !ended_;
}

}  // namespace testing_support
