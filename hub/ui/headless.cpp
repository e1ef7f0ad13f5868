#include "hub/ui/headless.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>

#include "hub/ui/console_text.h"

namespace hub_ui {

namespace {

constexpr std::size_t write_chunk = 1024;  // history lines copied at a time

void write_line(std::FILE* out, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
}

// Why the relay did not start, as one line.
std::string start_failure(const std::error_code& ec) {
    return "quorvo-hub: cannot listen on TCP port " + std::to_string(hub::PORT) + ": " + ec.message();
}

// The relay with its log going to `out`: the writer hears of every line.
class HeadlessRelay : public hub::RelayEvents {
public:
    explicit HeadlessRelay(std::FILE* out) : writer_(relay_.history(), out) {}

    std::error_code start() { return relay_.start(); }
    // Stops the relay, then writes every line it logged: "SERVER FERMATO" is the last.
    void stop() {
        relay_.stop();  // waits for every relay thread: none reports to the writer after it
        writer_.finish();
    }

    void line_logged() override { writer_.line_logged(); }
    void users_changed() override {}
    void address_known(const std::string&, int) override {}  // its line is in the history already

private:
    hub::Relay relay_{*this, {.history_keep = headless_keep}};
    LogWriter writer_;
};

}  // namespace

LogWriter::LogWriter(const hub::History& history, std::FILE* out)
    : history_(history), out_(out), thread_([this] { run(); }) {}

LogWriter::~LogWriter() { finish(); }

void LogWriter::line_logged() {
    logged_.fetch_add(1);
    logged_.notify_one();
}

void LogWriter::finish() {
    if (!thread_.joinable()) return;
    ending_ = true;  // before the wake-up below, so the thread sees it once woken
    line_logged();
    thread_.join();
}

void LogWriter::run() {
    for (;;) {
        // Read before the lines are: a line logged after this wakes the wait below.
        const std::uint64_t seen = logged_.load();
        const bool last = ending_.load();
        write_new();
        if (last) return;
        logged_.wait(seen);
    }
}

void LogWriter::write_new() {
    for (;;) {
        auto slice = history_.slice(next_, write_chunk);
        if (slice.first > next_) {  // the writer fell behind by more than the history keeps
            write_line(out_, dropped_lines_notice(history_.keep()).toStdString());
            next_ = slice.first;
        }
        if (slice.entries.empty()) break;
        for (const auto& e : slice.entries) write_line(out_, masked_stream_line(e));
        next_ += slice.entries.size();
        std::fflush(out_);
    }
}

int run_headless() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Blocked before any thread starts, so every thread inherits it and only
    // the wait below takes them: no work ever runs inside a signal handler.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // Lines to a reader that has gone are lost; the relay goes on.
    std::signal(SIGPIPE, SIG_IGN);

    HeadlessRelay relay(stdout);
    if (auto failed = relay.start()) {
        std::fprintf(stderr, "%s\n", start_failure(failed).c_str());
        return 1;
    }
    int signal = 0;
    sigwait(&stop, &signal);
    relay.stop();
    return 0;
}

}  // namespace hub_ui
