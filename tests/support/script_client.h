#pragma once
// A scripted chat client for tests: connects from one host of the test LAN,
// writes raw messages and reads the relay's lines exactly as sent.

#include <optional>
#include <string>
#include <vector>

#include "wire.h"

namespace testing_support {

class ScriptClient {
public:
    // Connects from host `host` (1-based; 0: the test's own namespace) and,
    // unless `first` is empty, writes it as the first message. A local
    // address (loopback ones, say) makes it speak for one more machine.
    ScriptClient(int host, const std::string& server_ip, const std::string& first,
                 const std::string& local_ip = "");
    ~ScriptClient() = default;
    ScriptClient(ScriptClient&&) = default;

    bool connected() const { return wire_.connected(); }
    bool send(const std::string& bytes);
    // The next line without its line feed, or nothing within the time.
    std::optional<std::string> line(int timeout_ms = 3000);
    // The next n lines; fewer when the time runs out.
    std::vector<std::string> lines(std::size_t n, int timeout_ms = 3000);
    // True when the relay closed the connection within the time (unread lines are skipped).
    bool closed_by_peer(int timeout_ms = 3000);
    // True when nothing arrives within the time.
    bool silent(int timeout_ms = 300);
    void close() { wire_.close(); }

private:
    bool fill(int timeout_ms);  // false on time-out or end
    Wire wire_;
    std::string buffer_;
    bool ended_ = false;
};

}  // namespace testing_support
