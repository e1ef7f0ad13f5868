// What can stop the client at start-up: another client holding the
// single-instance guard, and a beacon port that cannot be bound.
#include <QTest>

#include <QUdpSocket>

#include <chrono>
#include <iostream>
#include <sstream>

#include "desk/ui/desk_client.h"
#include "desk/ui/instance.h"
#include "dialogs.h"
#include "lan.h"
#include "wire.h"

// Takes each port first and then runs the client code against it, so a case sees what the user
// would be shown or what is printed. The dialog case holds the guard, asks for a second one, then
// releases it and asks again. The beacon case keeps a socket on the port while the listener tries
// to start. Scoped objects free the ports again.
class StartupTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!lan::inside()) qFatal("run this test through tests/tools/lan-run");
    }

    void second_instance_is_warned_off() {
        auto first = desk::check_single_instance();
        QVERIFY(first);
        {
            DialogAnswer seen(QMessageBox::Ok);
            auto second = desk::check_single_instance();
            QVERIFY(!second);
            QVERIFY(seen.shown);
            QCOMPARE(seen.title, QString("Quorvo"));
            QCOMPARE(seen.text, QString::fromUtf8("L'appplicazione è già in esecuzione"));
            QCOMPARE(seen.icon, QMessageBox::Warning);
            QCOMPARE(seen.buttons, int(QMessageBox::Ok));
        }
        // The guard really is 127.0.0.1:65432: nothing else may bind it meanwhile.
        QVERIFY(!testing_support::Listener::on("127.0.0.1", 65432));

        // Dropping the guard must free the port, so the third check gets a guard and opens no
        // dialog.
        first.reset();
        DialogAnswer none(QMessageBox::Ok);
        auto again = desk::check_single_instance();
        QVERIFY(again);
        QVERIFY(!none.shown);
    }

    void beacon_port_taken_without_sharing() {
        QUdpSocket holder;
        QVERIFY(holder.bind(QHostAddress::AnyIPv4, 5001, QUdpSocket::DontShareAddress));
        desk::DeskClient client;
        std::ostringstream out;
        auto* old = std::cout.rdbuf(out.rdbuf());
        auto start = std::chrono::steady_clock::now();
        client.session().start_beacon_listener();  // returns at once instead of listening
        auto took = std::chrono::steady_clock::now() - start;
        // Put back before the first check, since a failing check returns early and would leave
        // cout writing to a destroyed buffer.
        std::cout.rdbuf(old);
        QVERIFY(took < std::chrono::seconds(1));
        std::string line = out.str();
        // The prefix has 16 characters and the line feed makes 17, so a longer line carries a
        // reason.
        QVERIFY2(line.starts_with("UDP bind error: ") && line.size() > 17 && line.ends_with("\n"), line.c_str());
        QCOMPARE(std::count(line.begin(), line.end(), '\n'), 1L);
        QCOMPARE(client.session().address(), desk::ServerAddress{});
    }
};

QTEST_MAIN(StartupTest)
#include "test_startup.moc"
