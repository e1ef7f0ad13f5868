// Measures the console's log view with a long history, on a real display:
//   - how long a new line takes to reach the screen,
//   - how long switching the plain view takes,
//   - whether a flood of lines keeps the event loop answering.
// Feeds the history through the relay's log without starting the relay.
// Exit status 0 only when every figure is within its limit.
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QInputDialog>
#include <QLineEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "hub/core/relay.h"
#include "hub/ui/console_window.h"
#include "widgets/log_view.h"
#include "hub/ui/viewer_pin.h"
#include "lan.h"

namespace hub_ui {
// The log is fed through the window's own relay, which is not started.
struct ConsoleWindowPeer {
    static hub::Relay& relay(ConsoleWindow& w) { return w.relay_; }
};
}  // namespace hub_ui

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// CPU time the calling thread has used, in ms.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

hub::HistoryEntry user_entry(long n) {
    std::string sender = "Utente" + std::to_string(n % 40), address = "192.0.2." + std::to_string(11 + n % 40);
    std::string text = "messaggio numero " + std::to_string(n) + " con un po' di testo in più: ore 12:30";
    return hub::HistoryEntry(
        {.kind = hub::EntryKind::message, .time = "10:15:02", .sender = sender, .address = address, .text = text});
}

void log_history(hub::Relay& relay, long from, long count) {
    for (long n = from; n < from + count; ++n) {
        if (n % 10 == 0)
            relay.log("10:15:02 - CONNESSO: Utente" + std::to_string(n % 40) + " [192.0.2.11]");
        else
            relay.log(user_entry(n));
    }
}

// Notes the first paint of the log view once `shown` holds.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(widgets::LogView* box) { box->viewport()->installEventFilter(this); }
    void expect(std::function<bool()> shown) {
        shown_ = std::move(shown);
        painted_ = false;
    }
    bool painted() const { return painted_; }

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint && shown_ && shown_()) painted_ = true;
        return false;
    }

private:
    std::function<bool()> shown_;
    bool painted_ = false;
};

// Runs the event loop until `done` or the time-out; false on time-out. The
// loop sleeps between events, as the program's own loop does.
template <class F>
bool spin_until(F done, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done() || Clock::now() > deadline) loop.quit();
    });
    check.start(1);
    if (!done()) loop.exec();
    if (!done()) return false;
    // The paint handler has run; flush what it drew to the display.
    QCoreApplication::processEvents();
    return true;
}

std::size_t lines_of(const hub::Relay& relay) {
    auto bounds = relay.history().bounds();
    return bounds.end - bounds.first + (bounds.first > 0 ? 1 : 0);  // and the notice of dropped lines
}

bool view_complete(const hub::Relay& relay, widgets::LogView* box) { return box->line_count() == lines_of(relay) && box->at_end(); }

// The last line as the view shows it.
QString last_line(widgets::LogView* box) { return box->text(box->line_count() - 1).chopped(1); }

struct Figures {
    bool ok = true;
    void check(const char* what, double value, double limit, const char* unit) {
        bool fine = value < limit;
        ok = ok && fine;
        std::printf("%-52s %10.1f %s (limit %.0f) %s\n", what, value, unit, limit, fine ? "ok" : "OVER");
        std::fflush(stdout);
    }
};

// Answers the PIN prompt from inside its own event loop.
void answer_prompt_with(const QString& pin, Clock::time_point* confirmed) {
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, pin, confirmed] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        auto* edit = dialog->findChild<QLineEdit*>();
        QTest::keyClicks(edit, pin);
        *confirmed = Clock::now();
        QTest::keyClick(edit, Qt::Key_Return);
    });
    timer->start();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (!lan::inside()) {
        std::fprintf(stderr, "run it through tests/tools/lan-run\n");
        return 2;
    }
    long history = 100000;
    int flood_seconds = 30;
    int flood_rate = 20000;
    QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == u"--history") history = args[i + 1].toLong();
        if (args[i] == u"--flood-seconds") flood_seconds = args[i + 1].toInt();
        if (args[i] == u"--flood-rate") flood_rate = args[i + 1].toInt();
    }

    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("quorvo-hub.ini"));
    hub_ui::save_pin(settings, QStringLiteral("48213"));
    hub_ui::ConsoleWindow window({.workdir = dir.path().toStdString()}, settings);
    hub::Relay& relay = hub_ui::ConsoleWindowPeer::relay(window);
    window.open();
    if (!QTest::qWaitForWindowExposed(&window)) return 2;
    auto* box = window.findChild<widgets::LogView*>(QStringLiteral("chat_box"));
    auto* check = window.findChild<QCheckBox*>(QStringLiteral("show_check"));
    PaintWatch watch(box);
    Figures figures;
    std::printf("platform %s, history %ld lines\n", qPrintable(QGuiApplication::platformName()), history);

    auto has_lines = [box](std::size_t n) { return [box, n] { return box->line_count() >= n; }; };
    auto t_fill = Clock::now();
    log_history(relay, 0, history);
    watch.expect(has_lines(lines_of(relay)));
    if (!spin_until([&] { return watch.painted(); }, 60000)) return 1;
    std::printf("%-52s %10.1f ms\n", "first showing of the whole history", ms_since(t_fill));
    QTest::qWait(1100);  // a burst slows redraws down for a second; the next figure is for a quiet log

    // What an assistive tool asks for: one line of the log, anywhere in it.
    {
        QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(box)->textInterface();
        const int count = text->characterCount();
        std::vector<double> reads;
        for (int i = 0; i < 200; ++i) {
            int from = 0, to = 0;
            QElapsedTimer t;
            t.start();
            QString line = text->textAtOffset(int(qint64(count) * i / 200), QAccessible::LineBoundary, &from, &to);
            reads.push_back(double(t.nsecsElapsed()) / 1e6);
            if (!line.endsWith(u'\n') || to - from != line.size()) return 1;
        }
        std::sort(reads.begin(), reads.end());
        std::printf("%-52s %10d\n", "characters of the log's text", count);
        std::printf("%-52s %10.3f ms\n", "one line read through the text interface, median", reads[reads.size() / 2]);
        std::printf("%-52s %10.3f ms\n", "one line read through the text interface, worst", reads.back());
        figures.check("one line read through the text interface, worst of 200", reads.back(), 5, "ms");
    }

    // A new line, logged from another thread as a session would.
    std::vector<double> latencies;
    for (int i = 0; i < 50; ++i) {
        Clock::time_point t0;
        watch.expect(has_lines(lines_of(relay) + 1));
        std::thread([&] {
            t0 = Clock::now();
            relay.log(user_entry(history + i));
        }).join();
        if (!spin_until([&] { return watch.painted(); }, 5000)) return 1;
        latencies.push_back(ms_since(t0));
        QTest::qWait(20);
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("%-52s %10.1f ms\n", "new line on screen, median", latencies[latencies.size() / 2]);
    figures.check("new line on screen, worst of 50", latencies.back(), 50, "ms");

    // Ticking with the PIN, then unticking. The PIN check is slow on purpose.
    QElapsedTimer pin_timer;
    pin_timer.start();
    hub_ui::pin_matches(settings, QStringLiteral("48213"));
    std::printf("%-52s %10.1f ms\n", "one PIN check alone", double(pin_timer.nsecsElapsed()) / 1e6);
    Clock::time_point confirmed;
    answer_prompt_with(QStringLiteral("48213"), &confirmed);
    watch.expect([&] { return window.show_plain_messages(); });
    auto t_tick = Clock::now();
    QTest::mouseClick(check, Qt::LeftButton, {}, check->rect().center());
    if (!window.show_plain_messages()) return 1;
    if (!spin_until([&] { return watch.painted(); }, 10000)) return 1;
    std::printf("%-52s %10.1f ms\n", "  of which from the PIN confirmed to painted", ms_since(confirmed));
    figures.check("plain view on: click to painted, PIN typed", ms_since(t_tick), 1000, "ms");
    if (!view_complete(relay, box) || last_line(box).endsWith(u'*')) return 1;

    watch.expect([&] { return !window.show_plain_messages(); });
    auto t_untick = Clock::now();
    QTest::mouseClick(check, Qt::LeftButton, {}, check->rect().center());
    if (window.show_plain_messages()) return 1;
    if (!spin_until([&] { return watch.painted(); }, 10000)) return 1;
    figures.check("plain view off: click to painted", ms_since(t_untick), 1000, "ms");
    if (!view_complete(relay, box) || !last_line(box).endsWith(u'*')) return 1;

    // The flood: one thread logs at the given rate, another posts a no-op
    // every 10 ms and notes how late each one runs.
    std::atomic<bool> flooding{true};
    std::atomic<long> flooded{0};
    std::mutex probe_lock;
    std::vector<double> probe_delays;
    std::thread logger([&] {
        auto start = Clock::now();
        auto next = start;
        long n = history + 100;
        const long per_ms = std::max(1, flood_rate / 1000);
        while (Clock::now() - start < std::chrono::seconds(flood_seconds)) {
            log_history(relay, n, per_ms);
            n += per_ms;
            flooded += per_ms;
            next += 1ms;
            std::this_thread::sleep_until(next);
        }
        flooding = false;
    });
    std::thread prober([&] {
        while (flooding) {
            auto posted = Clock::now();
            QMetaObject::invokeMethod(
                &app,
                [&, posted] {
                    std::lock_guard g(probe_lock);
                    probe_delays.push_back(ms_since(posted));
                },
                Qt::QueuedConnection);
            std::this_thread::sleep_for(10ms);
        }
    });
    auto t_flood = Clock::now();
    double cpu_flood = thread_cpu_ms();
    spin_until([&] { return !flooding.load(); }, (flood_seconds + 30) * 1000);
    double flood_ms = ms_since(t_flood);
    double ui_busy = (thread_cpu_ms() - cpu_flood) / flood_ms * 100;
    logger.join();
    prober.join();
    auto t_drain = Clock::now();
    if (!spin_until([&] { return view_complete(relay, box); }, 30000)) {
        std::printf("the view did not catch up: %zu lines for %zu\n", box->line_count(), lines_of(relay));
        return 1;
    }
    std::lock_guard g(probe_lock);
    std::vector<double> delays = probe_delays;
    std::sort(delays.begin(), delays.end());
    std::printf("%-52s %10.0f lines/s for %.1f s\n", "flood logged", flooded * 1000.0 / flood_ms, flood_ms / 1000);
    std::printf("%-52s %10.1f ms after the flood\n", "view complete", ms_since(t_drain));
    std::printf("%-52s %10.1f %% of one core\n", "UI thread busy during the flood", ui_busy);
    std::printf("%-52s %10zu\n", "posted no-ops run", delays.size());
    std::printf("%-52s %10.1f ms\n", "posted no-op delay, median", delays[delays.size() / 2]);
    std::printf("%-52s %10.1f ms\n", "posted no-op delay, 99th percentile", delays[delays.size() * 99 / 100]);
    figures.check("posted no-op delay during the flood, worst", delays.back(), 100, "ms");
    std::printf("%-52s %10zu lines\n", "lines in the log view", box->line_count());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%-52s %10ld MB\n", "peak memory of the process", usage.ru_maxrss / 1024);
    std::printf("%s\n", figures.ok ? "all figures within their limits" : "SOME FIGURES OVER THEIR LIMITS");
    std::fflush(stdout);
    std::_Exit(figures.ok ? 0 : 1);
}
