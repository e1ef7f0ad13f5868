// A relay (not ours) floods a real quorvo-desk window: 20 000 lines a second
// for 30 s over a real connection, on a real display. Measures:
//   - how long posted work waits on the UI thread (a no-op posted every 10 ms
//     from another thread): the longest wait is how long the event loop was held,
//   - how long after the last line was sent it is painted in the chat view,
//   - how many lines the chat view keeps, and the process's peak memory;
// and, apart, how fast the line assembler takes a 16 MiB line in 4 KiB reads
// and a million short lines in one read.
// QUORVO_BENCH_SECONDS and QUORVO_BENCH_RATE change the flood.
// Exit status 0 only when every figure is within its limit.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "desk/core/connection.h"
#include "desk/ui/desk_client.h"
#include "lan.h"
#include "protocol/messages.h"
#include "widgets.h"
#include "widgets/log_view.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string line_text(long n) { return "Marta: messaggio numero " + std::to_string(n) + " di una piena di righe"; }

// The relay's side: JOIN in, YOU out, then `rate` lines a second for `seconds`.
struct Flood {
    Flood(int seconds, int rate) : seconds(seconds), rate(rate) {}
    int seconds;
    int rate;
    std::atomic<long> sent{0};
    std::atomic<bool> done{false};
    Clock::time_point last_sent;
    double send_seconds = 0;

    void run(testing_support::Listener& listener) {
        auto conn = listener.accept(10000);
        if (!conn.connected()) {
            std::fprintf(stderr, "the client did not connect: %s\n", conn.error().c_str());
            done = true;  // nothing sent: out of limits
            return;
        }
        std::string join;
        conn.read(join, 5000);
        conn.send(proto::build_you(std::getenv("QUORVO_BENCH_ME") ? "Marta" : "Tester", "127.0.0.1"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long total = long(seconds) * rate;
        auto start = Clock::now();
        std::string batch;
        long n = 0;
        while (n < total) {
            long due = std::min(total, long(ms_between(start, Clock::now()) * rate / 1000.0) + 1);
            batch.clear();
            for (; n < due; ++n) batch += proto::build_relayed_msg("Marta", line_text(n).substr(7));
            if (!batch.empty() && !conn.send(batch)) break;
            sent = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        last_sent = Clock::now();
        send_seconds = ms_between(start, last_sent) / 1000.0;
        done = true;
        // Keep the connection until the window has caught up.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
};

// Notes the first paint of the chat view that shows the last line.
class PaintWatch : public QObject {
public:
    PaintWatch(widgets::LogView* chat, QString last) : chat_(chat), last_(std::move(last) + u'\n') {
        chat->viewport()->installEventFilter(this);
    }
    std::atomic<bool> armed{false};
    bool painted = false;
    Clock::time_point when;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint && armed && !painted && shows_last_line()) {
            painted = true;
            when = Clock::now();
        }
        return false;
    }

private:
    bool shows_last_line() const {
        std::size_t end = chat_->first_line() + chat_->line_count();
        return chat_->line_count() > 0 && chat_->at_end() && chat_->text(end - 1).endsWith(last_);
    }
    widgets::LogView* chat_;
    QString last_;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

long peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

// The assembler alone: a 16 MiB line in 4 KiB reads, and a million short
// lines in one read. Either costs one pass over its bytes.
void assembler_figures() {
    proto::LineAssembler a;
    std::string piece(4096, 'x');
    auto t0 = Clock::now();
    for (std::size_t fed = 0; fed < proto::max_line_bytes; fed += piece.size()) {
        a.feed(piece);
        a.next_line();
    }
    a.feed("\n");
    auto long_line = a.next_line();
    double long_ms = ms_between(t0, Clock::now());
    std::string many;
    for (int i = 0; i < 1'000'000; ++i) many += proto::build_relayed_msg("u", std::to_string(i));
    t0 = Clock::now();
    a.feed(many);
    long count = 0;
    while (a.next_line()) ++count;
    double many_ms = ms_between(t0, Clock::now());
    std::printf("{\"assembler_16MiB_line_in_4KiB_reads_ms\": %.1f, \"assembler_1M_lines_one_read_ms\": %.1f, \"lines\": %ld, \"long_line_ok\": %s}\n",
                long_ms, many_ms, count, long_line && long_line->size() == proto::max_line_bytes ? "true" : "false");
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (!lan::inside()) {
        std::fprintf(stderr, "run this through tests/tools/lan-run\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
    assembler_figures();

    Flood flood(env_int("QUORVO_BENCH_SECONDS", 30), env_int("QUORVO_BENCH_RATE", 20000));
    const long total = long(flood.seconds) * flood.rate;
    auto listener = testing_support::Listener::on("127.0.0.1", 5700);
    if (!listener) return 2;
    std::jthread relay([&] { flood.run(*listener); });

    desk::DeskClient client;
    client.window()->activateWindow();
    auto* chat = testing_support::child<widgets::LogView>(client.window(), "chat");
    PaintWatch watch(chat, QString::fromStdString(line_text(total - 1)));
    QTimer::singleShot(0, [&] { client.session().toggle("127.0.0.1:5700"); });

    // A no-op posted every 10 ms; its wait is recorded on the UI thread.
    std::vector<double> waits;
    std::atomic<bool> probing{true};
    std::jthread prober([&] {
        while (probing) {
            auto posted = Clock::now();
            QMetaObject::invokeMethod(qApp, [&waits, posted] { waits.push_back(ms_between(posted, Clock::now())); },
                                      Qt::QueuedConnection);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    QTimer check;
    Clock::time_point gave_up{};
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (!flood.done) return;
        watch.armed = true;
        if (gave_up == Clock::time_point{}) gave_up = Clock::now() + std::chrono::seconds(5);
        // Not quit(): that closes the window first, which asks while connected.
        if (watch.painted || Clock::now() > gave_up) QCoreApplication::exit(0);
    });
    check.start(5);
    app.exec();
    probing = false;
    prober.join();
    QCoreApplication::sendPostedEvents();

    double worst = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
    double last_line_ms = watch.painted ? ms_between(flood.last_sent, watch.when) : -1;
    long kept = long(chat->line_count());
    std::printf("{\"lines_sent\": %ld, \"seconds\": %.1f, \"lines_per_s\": %.0f, \"posted_work_wait_max_ms\": %.1f, "
                "\"posted_work_wait_p99_ms\": %.1f, \"probes\": %zu, \"last_line_on_screen_ms\": %.1f, "
                "\"chat_lines_kept\": %ld, \"peak_rss_mib\": %ld}\n",
                flood.sent.load(), flood.send_seconds, double(flood.sent) / std::max(0.001, flood.send_seconds), worst,
                percentile(waits, 0.99), waits.size(), last_line_ms, kept, peak_rss_mib());
    bool ok = flood.sent == total && worst <= 100 && watch.painted && last_line_ms <= 100 &&
              kept <= desk::ChatWindow::max_chat_lines;
    std::printf("%s\n", ok ? "within limits" : "OUT OF LIMITS");
    client.session().stop();
    return ok ? 0 : 1;
}
