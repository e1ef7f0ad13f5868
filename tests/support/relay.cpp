#include "relay.h"

#include <QTest>

#include <optional>

#include "lan.h"

namespace testing_support {

TestRelay::TestRelay(Start start, int host, hub::OutboxLimits limits)
    : hub(&ui, dir.path().toStdString(), limits), host_(host) {
    if (!dir.isValid()) qFatal("no working folder for the relay: %s", qPrintable(dir.errorString()));
    hub.io_threads = io_threads;
    if (start == Start::now && !this->start()) qFatal("the relay did not start in host %d", host_);
}

TestRelay::~TestRelay() {
    if (!stop()) qFatal("the relay's threads were still running %d ms after its stop", threads_ms);
}

bool TestRelay::start() {
    std::error_code failed;
    {
        // Its threads, started here, stay in the host.
        std::optional<lan::InHost> in;
        if (host_ > 0) in.emplace(host_);
        failed = hub::start_server(hub);
    }
    if (failed) qWarning("the relay did not start: %s", failed.message().c_str());
    return !failed && QTest::qWaitFor([&] { return hub.running.load(); }, start_ms);
}

bool TestRelay::stop() {
    if (hub.running) hub::stop_server(hub);
    return hub::wait_for_threads(hub, threads_ms);
}

bool TestRelay::wait_for_users(std::size_t count, int timeout_ms) {
    return QTest::qWaitFor([&] { return hub::registered_users(hub).size() == count; }, timeout_ms);
}

}  // namespace testing_support
