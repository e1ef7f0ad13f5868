// The relay core without a window, for measuring only: starts the relay and
// runs until it is sent SIGTERM or SIGINT. With --print-log it prints every
// line the console would log (the abuse tests read them; it costs time).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "hub/core/hub.h"

namespace {
struct Quiet : hub::HubUi {
    hub::Hub* hub = nullptr;
    bool print_log = false;
    std::mutex printing;
    std::size_t printed = 0;
    void line_logged() override {
        if (!print_log) return;
        std::lock_guard g(printing);
        for (const auto& e : hub::history_since(hub->history, printed)) {
            std::printf("%s\n", hub::plain_line(e).c_str());
            ++printed;
        }
        std::fflush(stdout);
    }
    void users_changed() override {}
    void address_known(const std::string& ip, int port) override { std::printf("relay on %s:%d\n", ip.c_str(), port); std::fflush(stdout); }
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
    Quiet ui;
    ui.print_log = print_log;
    hub::Hub relay(&ui, ".");
    ui.hub = &relay;
    hub::start_server(relay);
    int sig = 0;
    sigwait(&stop, &sig);
    return 0;  // the relay ends quietly, like the program's, its threads waited for
}
