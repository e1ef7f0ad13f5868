#pragma once
// Twenty clients chatting beside a test: each joins from a loopback address
// of its own and sends a numbered text five times a second; every
// client checks that every text of every other comes once, in order, and
// within 1 s of being sent. Texts of anyone else are let through unchecked.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

class Chatters {
public:
    // Joins `count` clients named "chat0".. from 127.4.0.1.. to server:5000.
    explicit Chatters(std::string server = "127.0.0.1", int count = 20);
    ~Chatters();
    Chatters(const Chatters&) = delete;
    Chatters& operator=(const Chatters&) = delete;

    // True once every client has its "YOU" (waits up to timeout_ms).
    bool joined(int timeout_ms = 5000);
    // Stops sending, waits for the last texts; "" when all went well, else the first fault.
    std::string finish();

private:
    void run();
    void fail(const std::string& what);

    std::string server_;
    int count_;
    std::atomic<bool> sending_{true};
    std::atomic<int> joined_{0};
    std::mutex fault_lock_;
    std::string fault_;
    std::thread thread_;
};

}  // namespace testing_support
