// Reading server.txt and what a datagram does to the current address.
#include <QTest>

#include "desk/core/discovery.h"

using desk::ServerAddress;

namespace {

// Makes a fresh working directory for one case and goes back afterwards.
class InTempDir {
public:
    // currentPath() is read in the initializer list, before the body changes directory, so home_
    // holds the directory the process came from.
    InTempDir() : home_(QDir::currentPath()) { QDir::setCurrent(dir_.path()); }
    // The destructor body runs before the members are destroyed, so the process has already left
    // the temporary directory when dir_ removes it.
    ~InTempDir() { QDir::setCurrent(home_); }
    QString path(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
    QString home_;
};

std::string s(const QString& q) { return q.toStdString(); }

}  // namespace

// Qt Test calls each _data slot first and then runs the slot of the same name once per row, so the
// rows are the cases and the plain slot holds the checks they share.
class DiscoveryTest : public QObject {
    Q_OBJECT

private slots:
    void server_file_data() {
        QTest::addColumn<QByteArray>("content");  // "<missing>" and "<dir>" lay out no file
        // Where this is false, server_file() returns before looking at host and port, so the ""
        // and 0 in those rows are only filler.
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("host");
        // Qt Test checks each value's type against its column at run time, hence the LL on every
        // port: a plain int would not match this column.
        QTest::addColumn<qlonglong>("port");
        QTest::newRow("no file") << QByteArray("<missing>") << false << "" << 0LL;
        QTest::newRow("a folder of that name") << QByteArray("<dir>") << false << "" << 0LL;
        QTest::newRow("empty file") << QByteArray("") << false << "" << 0LL;
        // Without a colon the port falls back to 5000.
        QTest::newRow("address alone") << QByteArray("192.168.1.5\n") << true << "192.168.1.5" << 5000LL;
        QTest::newRow("address, no line end") << QByteArray("192.168.1.5") << true << "192.168.1.5" << 5000LL;
        QTest::newRow("host name and port") << QByteArray("relay.office:6000\n") << true << "relay.office" << 6000LL;
        QTest::newRow("blanks trimmed") << QByteArray("  192.168.1.5 :\t6000  \r\n") << true << "192.168.1.5" << 6000LL;
        QTest::newRow("only the first line") << QByteArray("10.0.0.1\n10.0.0.2:7000\n") << true << "10.0.0.1" << 5000LL;
        // If only a line feed ended the line, the host would swallow the second address too.
        QTest::newRow("lone carriage return ends the line") << QByteArray("10.0.0.1\r10.0.0.2") << true << "10.0.0.1" << 5000LL;
        QTest::newRow("blank first line") << QByteArray("   \n192.168.1.5\n") << false << "" << 0LL;
        // A colon promises a port, so an empty one rejects the whole line instead of falling back
        // to 5000.
        QTest::newRow("ends with the colon") << QByteArray("192.168.1.5:\n") << false << "" << 0LL;
        QTest::newRow("port not a number") << QByteArray("192.168.1.5:abc\n") << false << "" << 0LL;
        // Splitting at the last colon would yield host "fe80:" and port 1, a false success; this
        // row and the next rule that out.
        QTest::newRow("ipv6 usual form") << QByteArray("fe80::1\n") << false << "" << 0LL;
        QTest::newRow("ipv6 loopback") << QByteArray("::1\n") << false << "" << 0LL;
        // An empty host still counts as found: ip holds an empty string, which differs from
        // holding no value.
        QTest::newRow("begins with the colon") << QByteArray(":6000\n") << true << "" << 6000LL;
        // Only the number's syntax is judged here, so a found address may carry a port that cannot
        // be connected to.
        QTest::newRow("port out of range kept") << QByteArray("192.168.1.5:70000\n") << true << "192.168.1.5" << 70000LL;
        QTest::newRow("negative port kept") << QByteArray("192.168.1.5:-1\n") << true << "192.168.1.5" << -1LL;
        QTest::newRow("accented host") << QByteArray("citt\xC3\xA0:5001\n") << true << "citt\xC3\xA0" << 5001LL;
        // The byte FF never occurs in UTF-8. In the first line it rejects the file, while in the
        // next row it comes later and does no harm.
        QTest::newRow("first line not utf-8") << QByteArray("10.0.0.\xFF\n") << false << "" << 0LL;
        QTest::newRow("bad bytes after the first line") << QByteArray("10.0.0.1\n\xFF\xFE") << true << "10.0.0.1" << 5000LL;
    }
    void server_file() {
        QFETCH(QByteArray, content);
        QFETCH(bool, found);
        QFETCH(QString, host);
        QFETCH(qlonglong, port);
        // The reader is given no path and looks in the working directory, so this must come before
        // the file is laid out and read.
        InTempDir here;
        if (content == "<dir>") {
            QVERIFY(QDir(here.path(".")).mkdir("server.txt"));
        } else if (content != "<missing>") {
            // f goes out of scope at the end of this branch, which closes it and puts the content
            // on disk before the read.
            QFile f(here.path("server.txt"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        auto got = desk::get_server_from_file();
        QCOMPARE(got.has_value(), found);
        // got is empty here, and dereferencing it below would be undefined behaviour.
        if (!found) return;
        QCOMPARE(got->ip, std::optional<std::string>(s(host)));
        QCOMPARE(got->port, static_cast<long>(port));
    }

    void file_is_read_afresh_each_time() {
        InTempDir here;
        QFile f(here.path("server.txt"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("10.0.0.1\n");
        // Closing flushes the buffered text; without it the read on the next line could see an
        // empty file.
        f.close();
        QCOMPARE(desk::get_server_from_file()->ip, std::optional<std::string>("10.0.0.1"));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("10.0.0.2:6001\n");
        f.close();
        auto second = desk::get_server_from_file();
        QCOMPARE(second->ip, std::optional<std::string>("10.0.0.2"));
        QCOMPARE(second->port, 6001L);
        QVERIFY(QFile::remove(here.path("server.txt")));
        QVERIFY(!desk::get_server_from_file());
    }

    // Each datagram meets an address already learned: 10.0.0.9, port 4000.
    void beacon_data() {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<QString>("ip");
        QTest::addColumn<qlonglong>("port");
        QTest::newRow("full beacon") << QByteArray("CHAT_SERVER|192.168.1.5|5000|QUORVO") << "192.168.1.5" << 5000LL;
        QTest::newRow("further fields") << QByteArray("CHAT_SERVER|192.168.1.5|5000|QUORVO|extra") << "192.168.1.5" << 5000LL;
        QTest::newRow("no tag") << QByteArray("CHAT_SERVER|192.168.1.5|6000") << "192.168.1.5" << 6000LL;
        QTest::newRow("other tag") << QByteArray("CHAT_SERVER|192.168.1.5|6000|OTHER") << "192.168.1.5" << 6000LL;
        QTest::newRow("port out of range stored") << QByteArray("CHAT_SERVER|192.168.1.5|99999|QUORVO") << "192.168.1.5" << 99999LL;
        // An empty address field overwrites the learned address, whereas an empty port field,
        // three rows down, keeps the learned port.
        QTest::newRow("empty address empties it") << QByteArray("CHAT_SERVER||5000|QUORVO") << "" << 5000LL;
        QTest::newRow("no port: host only") << QByteArray("CHAT_SERVER|192.168.1.7") << "192.168.1.7" << 4000LL;
        QTest::newRow("port not a number: host only") << QByteArray("CHAT_SERVER|192.168.1.7|abc|QUORVO") << "192.168.1.7" << 4000LL;
        QTest::newRow("empty port: host only") << QByteArray("CHAT_SERVER|192.168.1.7||QUORVO") << "192.168.1.7" << 4000LL;
        QTest::newRow("other keyword") << QByteArray("HELLO|192.168.1.5|5000") << "10.0.0.9" << 4000LL;
        QTest::newRow("lower case keyword") << QByteArray("chat_server|192.168.1.5|5000|QUORVO") << "10.0.0.9" << 4000LL;
        QTest::newRow("keyword without separator") << QByteArray("CHAT_SERVER") << "10.0.0.9" << 4000LL;
        // The keyword has to match as a whole field; a mere prefix test would accept this
        // datagram.
        QTest::newRow("longer keyword") << QByteArray("CHAT_SERVERS|192.168.1.5|5000") << "10.0.0.9" << 4000LL;
        // One bad byte discards the whole datagram, so the readable port 5000 is not taken either.
        QTest::newRow("not utf-8") << QByteArray("CHAT_SERVER|192.168.1.\xFF|5000|QUORVO") << "10.0.0.9" << 4000LL;
        QTest::newRow("empty datagram") << QByteArray("") << "10.0.0.9" << 4000LL;
    }
    void beacon() {
        QFETCH(QByteArray, datagram);
        QFETCH(QString, ip);
        QFETCH(qlonglong, port);
        auto now = desk::heard_address(ServerAddress{"10.0.0.9", 4000}, datagram.toStdString());
        QCOMPARE(now.ip, std::optional<std::string>(s(ip)));
        QCOMPARE(now.port, static_cast<long>(port));
    }
};

QTEST_GUILESS_MAIN(DiscoveryTest)
#include "test_discovery.moc"
