#pragma once
// TCP and UDP for test clients and stand-in relays, with every wait bounded.
// Each socket has a small I/O context of its own, run only while its owner
// waits on it: a wait that outlasts its time is cancelled and says so.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// How a read ended.
enum class Read { data, ended, quiet };  // quiet: nothing came within the time

class Wire {
public:
    Wire();  // not connected
    // Connects to host:port, from local_ip when it is not empty (a loopback
    // address speaks for one more machine). error() says why not.
    static Wire connect(const std::string& host, int port, const std::string& local_ip = "", int timeout_ms = 5000);

    bool connected() const { return sock_->is_open(); }
    const std::string& error() const { return error_; }
    // Writes all of bytes; false when the connection failed or could not
    // take them all within the time.
    bool send(std::string_view bytes, int timeout_ms = 5000);
    // Appends what comes within the time to `into`.
    Read read(std::string& into, int timeout_ms);
    void close();

private:
    friend class Listener;
    // Runs until `done` or the time is up; then cancels what is left and lets it end.
    bool wait_for(const bool& done, int timeout_ms);

    std::unique_ptr<asio::io_context> io_;
    std::unique_ptr<asio::ip::tcp::socket> sock_;
    std::string error_;
};

// A TCP listener on a port no other socket can share: a stand-in relay, or a
// port held so that nothing else gets it.
class Listener {
public:
    static std::optional<Listener> on(const std::string& host, int port);
    // The next connection within the time, or one not connected.
    Wire accept(int timeout_ms = 5000);
    // As a relay that speaks only plain: a connection that opens with a TLS
    // handshake is closed, and the plain one the desk makes next is taken.
    Wire accept_plain(int timeout_ms = 5000);

private:
    Listener();
    std::unique_ptr<asio::io_context> io_;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
};

// A UDP socket bound to 0.0.0.0:port with address reuse, as a client's
// beacon listener is; it sends to the broadcast address too.
class Datagrams {
public:
    static std::optional<Datagrams> on(int port);
    // The next datagram (cut to max bytes) within the time.
    std::optional<std::string> receive(int timeout_ms, std::size_t max = 1024);
    bool send_to(const std::string& ip, int port, std::string_view bytes);

private:
    Datagrams();
    std::unique_ptr<asio::io_context> io_;
    std::unique_ptr<asio::ip::udp::socket> sock_;
};

}  // namespace testing_support
