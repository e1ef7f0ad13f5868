// The relay core without a window, for measuring only: starts the relay and
// runs until it is sent SIGTERM or SIGINT. With --print-log it prints every
// line the console would log (the abuse tests read them; it costs time).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "hub/core/relay.h"
#include "net/socket.h"

namespace {
class Driver : public hub::RelayEvents {
public:
    explicit Driver(bool print_log) : print_log_(print_log) {}
    std::error_code start() { return relay_.start(); }

    void line_logged() override {
        if (!print_log_) return;
        std::lock_guard g(printing_);
        for (const auto& e : relay_.history().since(printed_)) {
            std::printf("%s\n", hub::plain_line(e).c_str());
            ++printed_;
        }
        std::fflush(stdout);
    }
    void users_changed() override {}
    void address_known(const std::string& ip, int port) override { std::printf("relay on %s:%d\n", ip.c_str(), port); std::fflush(stdout); }

private:
    const bool print_log_;
    std::mutex printing_;
    std::size_t printed_ = 0;
    hub::Relay relay_{*this};
};
}  // namespace

int main(int argc, char** argv) {
    // An argument it does not know, --help included, starts nothing: once
    // started, the relay listens and broadcasts its beacon on this network.
    bool print_log = argc == 2 && std::strcmp(argv[1], "--print-log") == 0;
    if (argc > 2 || (argc == 2 && !print_log)) {
        std::fprintf(stderr, "usage: relay_driver [--print-log]\n");
        return 2;
    }
    net::raise_descriptor_limit();
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread started below inherits it
    Driver driver(print_log);
    driver.start();
    int sig = 0;
    sigwait(&stop, &sig);
    return 0;  // the relay ends quietly, like the program's, its threads waited for
}
