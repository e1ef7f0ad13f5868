/*
 * Runs a relay inside the test process and turns its start and stop into checked steps with a time
 * limit. start() and stop() report failure to the caller, while the constructor and destructor end
 * the program on it.
 */
#include "relay.h"

#include <QTest>

#include <optional>

#include "lan.h"
#include "relay_peer.h"

namespace testing_support {

std::error_code start_in_host(hub::Relay& relay, int host) {
    // Its threads, started here, stay in the host.
    std::optional<lan::InHost> in;
    if (host > 0) in.emplace(host);
    return relay.start();
}

// core gets events by name and the folder's path, so both are declared before it and outlive it.
TestRelay::TestRelay(Start start, int host, hub::OutboxLimits limits)
    : core(events, {.workdir = dir.path().toStdString(), .limits = limits}), host_(host) {
    if (!dir.isValid()) qFatal("no working folder for the relay: %s", qPrintable(dir.errorString()));
    if (start == Start::now && !this->start()) qFatal("the relay did not start in host %d", host_);
}

TestRelay::~TestRelay() {
    if (!stop()) qFatal("the relay's thread outlived its stop");
}

bool TestRelay::start() {
    std::error_code failed = start_in_host(core, host_);
    if (failed) qWarning("the relay did not start: %s", failed.message().c_str());
    // qWaitFor handles Qt events between its checks, so the test's own thread stays responsive.
    return !failed && QTest::qWaitFor([&] { return core.running(); }, start_ms);
}

// May be called again, as the destructor does after a test's own stop: a relay that is not running
// is only checked for its thread.
bool TestRelay::stop() {
    if (core.running()) core.stop();
    return hub::RelayTestPeer::thread_ended(core);
}

bool TestRelay::wait_for_users(std::size_t count, int timeout_ms) {
    return QTest::qWaitFor([&] { return core.users().size() == count; }, timeout_ms);
}

void TestRelay::broadcast(const std::string& line) { hub::RelayTestPeer::broadcast(core, line); }

}  // namespace testing_support
