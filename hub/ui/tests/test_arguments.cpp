// quorvo-hub's command line: each option, unknown ones, a missing value.

#include <QTest>

#include "hub/ui/arguments.h"

using hub_ui::HubAction;

// Checks how a command line turns into an action, a config file name and a text to print. Each row
// of arguments_data() holds the words after the program name and what read_hub_arguments() must
// give back; arguments() runs once per row. A refused command line must also answer with a single
// line that starts with the program's name.
class TestHubArguments : public QObject {
    Q_OBJECT

private slots:
    void arguments_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("says");  // found in the text printed
        QTest::newRow("nothing: the console") << QStringList{} << int(HubAction::console) << "" << "";
        QTest::newRow("headless") << QStringList{"--headless"} << int(HubAction::headless) << "" << "";
        QTest::newRow("headless with a config")
            << QStringList{"--headless", "--config", "/etc/quorvo/quorvo-hub.conf"} << int(HubAction::headless)
            << "/etc/quorvo/quorvo-hub.conf" << "";
        QTest::newRow("config=file") << QStringList{"--headless", "--config=a.conf"} << int(HubAction::headless)
                                     << "a.conf" << "";
        QTest::newRow("fingerprint") << QStringList{"--fingerprint"} << int(HubAction::fingerprint) << "" << "";
        QTest::newRow("help") << QStringList{"--help"} << int(HubAction::help) << "" << "--fingerprint";
        // Help wins over the other option on the line, so the action is not headless.
        QTest::newRow("-h") << QStringList{"-h", "--headless"} << int(HubAction::help) << "" << "Usage: quorvo-hub";
        QTest::newRow("version") << QStringList{"--version"} << int(HubAction::version) << ""
                                 << "quorvo-hub " QUORVO_TEST_VERSION;
        QTest::newRow("unknown option") << QStringList{"--headles"} << int(HubAction::wrong) << ""
                                        << "Unknown option 'headles'";
        QTest::newRow("a toolkit option") << QStringList{"-platform", "xcb"} << int(HubAction::wrong) << ""
                                          << "quorvo-hub: ";
        QTest::newRow("config without its file") << QStringList{"--headless", "--config"} << int(HubAction::wrong)
                                                 << "" << "Missing value after '--config'";
        // The option is refused although its value is there, because only the relay alone takes a
        // config file.
        QTest::newRow("config without headless") << QStringList{"--config", "a.conf"} << int(HubAction::wrong) << ""
                                                  << "--config goes with --headless";
        QTest::newRow("a stray word") << QStringList{"--headless", "now"} << int(HubAction::wrong) << ""
                                      << "unexpected argument 'now'";
    }
    void arguments() {
        QFETCH(QStringList, args);
        QFETCH(int, action);
        QFETCH(QString, config);
        QFETCH(QString, says);
        // The rows leave out the program's path, which read_hub_arguments() expects as the first
        // element.
        args.prepend("/usr/bin/quorvo-hub");
        hub_ui::HubArguments got = hub_ui::read_hub_arguments(args);
        QCOMPARE(int(got.action), action);
        QCOMPARE(got.config_file, config);
        // An empty `says` is contained in every string, so rows that leave it empty do not check
        // the text.
        QVERIFY2(got.text.contains(says), qPrintable(got.text));
        if (got.action == HubAction::wrong) {
            // trimmed() takes off the closing line feed first, so only a break inside the message
            // fails.
            QVERIFY(!got.text.trimmed().contains('\n'));  // one line
            QVERIFY(got.text.startsWith("quorvo-hub: "));
        }
    }
};

QTEST_GUILESS_MAIN(TestHubArguments)
#include "test_arguments.moc"
