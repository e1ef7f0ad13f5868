// The relay core without a window, for measuring only: starts the relay and
// runs until it is sent SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "hub/core/hub.h"

namespace {
struct Quiet : hub::HubUi {
    void line_logged() override {}
    void users_changed() override {}
    void address_known(const std::string& ip, int port) override { std::printf("relay on %s:%d\n", ip.c_str(), port); std::fflush(stdout); }
};
}  // namespace

int main() {
    net::startup();
    net::raise_descriptor_limit();
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread started below inherits it
    Quiet ui;
    auto* relay = new hub::Hub(&ui, ".");  // left to the end of the process, like the program's
    hub::start_server(*relay);
    int sig = 0;
    sigwait(&stop, &sig);
    std::fflush(stdout);
    std::_Exit(0);
}
