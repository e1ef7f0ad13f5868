// Misbehaving peers for the abuse tests. Each mode runs until done or killed.
//   abuser idle N            N connections that never write
//   abuser flood valid|junk  10 MB as fast as the relay takes it
//   abuser cycles N          N connect/close cycles
//   abuser datagrams RATE S  RATE datagrams a second for S seconds at 127.0.0.1:5001
//   abuser join NAME [LOCAL [SERVER]]  joins and prints how long "YOU" took, in ms
//   abuser hold NAME SERVER  joins from this host's own address and holds the session
//   abuser watch NAME TEXT S joins and waits up to S seconds for a line holding TEXT;
//                            prints the wall-clock time it came, in ms since the epoch
//   abuser silent SERVER S [spread]  opens connections as fast as it can for S seconds
//                            and holds them silent (spread: each from another address)
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
std::string server = "127.0.0.1";
// Blocking calls on this one context; its own runs only bound the waits.
asio::io_context io;

std::error_code try_connect(tcp::socket& s, const std::string& local) {
    std::error_code ec;
    auto to = asio::ip::make_address_v4(server, ec);
    if (!ec) s.open(tcp::v4(), ec);
    if (!ec && !local.empty()) s.bind({asio::ip::make_address_v4(local, ec), 0}, ec);
    if (!ec) s.connect({to, 5000}, ec);
    if (!ec) s.set_option(tcp::no_delay(true), ec);
    return ec;
}

tcp::socket connect_from(const std::string& local) {
    tcp::socket s(io);
    if (auto ec = try_connect(s, local)) {
        std::fprintf(stderr, "connect failed: %s\n", ec.message().c_str());
        std::exit(2);
    }
    return s;
}

bool send_all(tcp::socket& s, const std::string& bytes) {
    std::error_code ec;
    asio::write(s, asio::buffer(bytes), ec);
    return !ec;
}

// Reads what comes within the time: >0 bytes, 0 nothing came, -1 the end.
long read_within(tcp::socket& s, char* buf, std::size_t n, int timeout_ms) {
    long got = 0;
    bool done = false;
    s.async_read_some(asio::buffer(buf, n), [&](const std::error_code& ec, std::size_t k) {
        done = true;
        got = !ec ? static_cast<long>(k) : ec == asio::error::operation_aborted ? 0 : -1;
    });
    io.restart();
    io.run_for(std::chrono::milliseconds(timeout_ms));
    if (!done) {
        std::error_code ignored;
        s.cancel(ignored);
        io.restart();
        io.run();
    }
    return got;
}

int idle(int n) {
    std::vector<tcp::socket> held;
    for (int i = 0; i < n; ++i) held.push_back(connect_from("127.3.0.1"));
    std::printf("holding %d idle connections\n", n);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::hours(1));
    return 0;
}

int flood(bool valid) {
    auto s = connect_from("127.3.0.2");
    send_all(s, "JOIN|alluvione");
    char first[256];
    read_within(s, first, sizeof first, 5000);  // registered before the flood, so it is not part of the name
    std::thread reader([&s] {  // keeps reading, so only the relay's pace limits the flood
        char buf[65536];
        std::error_code ec;
        while (!ec) s.read_some(asio::buffer(buf), ec);
    });
    std::mt19937 rng(7);
    std::string chunk;
    long sent = 0;
    while (sent < 10'000'000) {
        if (valid) {
            chunk = "MSG|x|" + std::string(1000, static_cast<char>('a' + rng() % 26));
        } else {
            chunk.assign(1024, ' ');
            for (auto& c : chunk) c = static_cast<char>(' ' + rng() % 90);  // printable, of no kind
            chunk[0] = '#';
        }
        if (!send_all(s, chunk)) break;
        sent += static_cast<long>(chunk.size());
    }
    std::printf("flooded %ld bytes\n", sent);
    std::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);  // the reader's read ends
    reader.join();
    return 0;
}

int cycles(int n) {
    for (int i = 0; i < n; ++i) connect_from("127.3.0.3").close();
    std::printf("%d cycles\n", n);
    return 0;
}

int datagrams(int rate, int seconds) {
    asio::ip::udp::socket s(io);
    std::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    if (ec) return 2;
    const asio::ip::udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), 5001);
    std::mt19937 rng(11);
    auto start = Clock::now();
    long sent = 0;
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        std::string d(static_cast<std::size_t>(rng() % 1500), '\0');
        for (auto& c : d) c = static_cast<char>(rng());
        if (sent % 3 == 0) d = "CHAT_SERVER|" + d;  // half-beacons as well as noise
        s.send_to(asio::buffer(d), to, 0, ec);
        ++sent;
        auto due = start + std::chrono::microseconds(1'000'000L * sent / rate);
        std::this_thread::sleep_until(due);
    }
    std::printf("%ld datagrams\n", sent);
    return 0;
}

int join(const std::string& name, const std::string& local) {
    auto start = Clock::now();
    auto s = connect_from(local);
    send_all(s, "JOIN|" + name);
    char buf[256];
    long n = read_within(s, buf, sizeof buf, 5000);
    if (n == 0) return 1;
    auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("%.1f ms %s\n", ms, n > 0 ? std::string(buf, static_cast<std::size_t>(n)).substr(0, 40).c_str() : "");
    return n > 3 && std::string(buf, 4) == "YOU|" ? 0 : 1;
}

// Reads lines until one holds `text`; false at the end or after `seconds`.
bool wait_for_text(tcp::socket& s, const std::string& text, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::string buffer;
    char buf[65536];
    while (Clock::now() < deadline) {
        long n = read_within(s, buf, sizeof buf, 100);
        if (n == 0) continue;
        if (n < 0) return false;
        buffer.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1))
            if (buffer.substr(0, nl).find(text) != std::string::npos) return true;
    }
    return false;
}

int hold(const std::string& name) {
    auto s = connect_from("");
    send_all(s, "JOIN|" + name);
    if (!wait_for_text(s, "YOU|", 5)) return 1;
    std::printf("joined\n");
    std::fflush(stdout);
    char buf[65536];
    std::error_code ec;
    while (!ec) s.read_some(asio::buffer(buf), ec);
    return 0;
}

int watch(const std::string& name, const std::string& text, int seconds) {
    auto s = connect_from("127.3.0.5");
    send_all(s, "JOIN|" + name);
    if (!wait_for_text(s, "YOU|", 5)) return 1;
    std::printf("watching\n");
    std::fflush(stdout);
    if (!wait_for_text(s, text, seconds)) return 1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    std::printf("seen %lld\n", static_cast<long long>(ms));
    return 0;
}

// A connection held silent; `ended` once the relay has closed it.
struct Held {
    explicit Held(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
    bool ended = false;
};

// Closes the held connections that the relay has closed; returns how many.
// Each held one waits to be readable: the relay sends nothing to a silent
// connection, so readable means closed.
long drop_closed(std::vector<std::unique_ptr<Held>>& held) {
    io.restart();
    io.poll();
    auto dropped = std::erase_if(held, [](const auto& h) { return h->ended; });
    return static_cast<long>(dropped);
}

int silent(int seconds, bool spread) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::unique_ptr<Held>> held;
    long opened = 0, closed = 0, failed = 0;
    while (Clock::now() < deadline) {
        std::string local = spread ? "127.6." + std::to_string(opened / 250 % 250) + "." + std::to_string(opened % 250 + 1) : "";
        tcp::socket s(io);
        if (try_connect(s, local)) {
            ++failed;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            auto& h = held.emplace_back(std::make_unique<Held>(std::move(s)));
            h->sock.async_wait(tcp::socket::wait_read, [p = h.get()](const std::error_code& ec) {
                if (!ec) p->ended = true;
            });
            ++opened;
        }
        if (held.size() % 64 == 0 || held.size() >= 4000) closed += drop_closed(held);
        while (held.size() >= 4000 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            closed += drop_closed(held);
        }
    }
    closed += drop_closed(held);
    std::printf("opened %ld, closed by the relay %ld, still held %zu, failed %ld\n", opened, closed, held.size(), failed);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    net::raise_descriptor_limit();
    std::string mode = argc > 1 ? argv[1] : "";
    std::string arg = argc > 2 ? argv[2] : "";
    if (mode == "idle") return idle(std::stoi(arg));
    if (mode == "flood") return flood(arg == "valid");
    if (mode == "cycles") return cycles(std::stoi(arg));
    if (mode == "datagrams") return datagrams(std::stoi(arg), argc > 3 ? std::stoi(argv[3]) : 10);
    if (mode == "join") {
        if (argc > 4) server = argv[4];
        return join(arg, argc > 3 ? argv[3] : "127.3.0.4");
    }
    if (mode == "hold" && argc > 3) {
        server = argv[3];
        return hold(arg);
    }
    if (mode == "watch" && argc > 4) return watch(arg, argv[3], std::stoi(argv[4]));
    if (mode == "silent" && argc > 3) {
        server = arg;
        return silent(std::stoi(argv[3]), argc > 4 && std::string(argv[4]) == "spread");
    }
    std::fprintf(stderr, "usage: abuser idle N | flood valid|junk | cycles N | datagrams RATE S | "
                         "join NAME [LOCAL [SERVER]] | hold NAME SERVER | watch NAME TEXT S | silent SERVER S [spread]\n");
    return 2;
}
