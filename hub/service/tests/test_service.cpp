// What systemd hears, read from a notify socket of the test's own (these
// machines run no systemd), and the journal's priority prefixes.

#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "hub/service/journal.h"
#include "hub/service/notifier.h"

namespace {

// A datagram socket where systemd's would be.
struct NotifySocket {
    int fd = -1;
    std::string path;
    explicit NotifySocket(const QString& dir) : path((dir + "/notify").toStdString()) {
        // Non-blocking, so that next() returns an empty string at once when no datagram waits,
        // instead of hanging the test.
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The struct starts zeroed and the copy stops one byte short of the array, so the path
        // stays null-terminated.
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~NotifySocket() { ::close(fd); }
    // Takes one datagram per call, in the order sent; an empty string stands for nothing received
    // or an error.
    std::string next() {
        char buf[512];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
};

}  // namespace

class TestService : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

private slots:
    // Qt Test runs this after each test function, failed ones included. The environment belongs to
    // the whole process, so a variable left set would change what the next test's Notifier or
    // journal check finds.
    void cleanup() {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
        ::unsetenv("JOURNAL_STREAM");
    }

    void systemd_hears_ready_stopping_and_the_watchdog() {
        NotifySocket sock(dir.path());
        ::setenv("NOTIFY_SOCKET", sock.path.c_str(), 1);
        ::setenv("WATCHDOG_USEC", "3000000", 1);
        ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
        // Made only after the variables are set, because the constructor is what reads them.
        hub_service::Notifier n;
        QVERIFY(n.active());
        // Half of 3000000 microseconds is 1500 ms; a missing interval compares as 0 and fails.
        QCOMPARE(n.ping_interval().value_or(std::chrono::milliseconds(0)).count(), 1500);
        n.ready();
        // rfind from position 0 matches only at the start, so the status text after the first line
        // is free to change.
        QVERIFY(sock.next().rfind("READY=1\n", 0) == 0);
        n.watchdog();
        QCOMPARE(sock.next(), std::string("WATCHDOG=1"));
        n.stopping();
        QCOMPARE(sock.next(), std::string("STOPPING=1"));
    }

    // sd_watchdog_enabled() returns 0 when WATCHDOG_PID names another process. The notifier stays
    // active all the same, since that rests on NOTIFY_SOCKET alone.
    void a_watchdog_for_another_process_is_not_ours() {
        NotifySocket sock(dir.path());
        ::setenv("NOTIFY_SOCKET", sock.path.c_str(), 1);
        ::setenv("WATCHDOG_USEC", "3000000", 1);
        ::setenv("WATCHDOG_PID", "1", 1);
        hub_service::Notifier n;
        QVERIFY(n.active());
        QVERIFY(!n.ping_interval());
    }

    void outside_a_service_nothing_is_sent() {
        NotifySocket sock(dir.path());
        // The socket's path is not put in the environment, so the notifier is inactive and its
        // calls return without sending.
        hub_service::Notifier n;
        QVERIFY(!n.active());
        QVERIFY(!n.ping_interval());
        n.ready();
        n.watchdog();
        QCOMPARE(sock.next(), std::string());
    }

    void the_journal_is_recognised_by_its_stream() {
        struct stat st {};
        QVERIFY(::fstat(STDOUT_FILENO, &st) == 0);
        // The same decimal "device:inode" form that output_is_journal() parses, taken from this
        // process's real standard output.
        std::string ours = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        // Without the variable the answer is false, whatever standard output is.
        QVERIFY(!hub_service::output_is_journal());
        ::setenv("JOURNAL_STREAM", ours.c_str(), 1);
        QVERIFY(hub_service::output_is_journal());
        ::setenv("JOURNAL_STREAM", (ours + "1").c_str(), 1);  // another stream: stdout was redirected
        // The extra digit lengthens only the inode, say 12 to 121; the device still matches, so
        // this shows that the inode counts too.
        QVERIFY(!hub_service::output_is_journal());
        ::setenv("JOURNAL_STREAM", "rubbish", 1);
        // No number can be read from this, so the parse fails before any comparison.
        QVERIFY(!hub_service::output_is_journal());
    }

    void lines_carry_their_priority_only_in_the_journal() {
        using hub_service::Priority;
        QCOMPARE(hub_service::journal_line("x", Priority::error, true), std::string("<3>x"));
        QCOMPARE(hub_service::journal_line("x", Priority::info, true), std::string("<6>x"));
        QCOMPARE(hub_service::journal_line("x", Priority::error, false), std::string("x"));
    }
};

QTEST_GUILESS_MAIN(TestService)
#include "test_service.moc"
