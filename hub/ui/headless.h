#pragma once
// The relay without a window or a display, as a service runs it: its log
// goes to standard output, a signal stops it.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "hub/core/relay.h"

namespace hub_ui {

// Lines kept for the writer while it catches up. Nothing reads the history
// back in this mode; a service runs for months and its memory must stay flat.
inline constexpr std::size_t headless_keep = 65536;

// Writes every history line to `out` as the masked log view shows it, one
// line each, flushed, on a thread of its own: a slow reader of `out` (the
// journal, a paused terminal) holds up no relay thread.
class LogWriter {
public:
    LogWriter(const hub::History& history, std::FILE* out);
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // A line was logged. From any thread; never waits.
    void line_logged();

    // Writes every line logged before this call, then ends the thread.
    void finish();

private:
    void run();
    void write_new();

    const hub::History& history_;
    std::FILE* out_;
    std::size_t next_ = 0;  // the next history line to write; the writer thread's own
    std::atomic<std::uint64_t> logged_{0};
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

// quorvo-hub --headless: starts the relay in the current folder, writes its
// log to standard output until SIGTERM or SIGINT, then stops it as "Stop
// Server" does. The exit status: 0, or 1 when the relay could not start.
// Called before any thread starts: every thread is to inherit the blocked signals.
int run_headless();

}  // namespace hub_ui
