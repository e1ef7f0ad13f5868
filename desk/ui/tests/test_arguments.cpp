// quorvo-desk's command line.

#include <QTest>

#include "desk/ui/arguments.h"

using desk::DeskAction;

// Runs whole command lines through read_desk_arguments() and checks both the action chosen and the
// words given back.
class TestDeskArguments : public QObject {
    Q_OBJECT

private slots:
    void arguments_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("says");
        // The last column need only occur within the text; an empty one accepts whatever text
        // there is.
        QTest::newRow("nothing") << QStringList{} << int(DeskAction::run) << "";
        QTest::newRow("help") << QStringList{"--help"} << int(DeskAction::help) << "Usage: quorvo-desk [options]";
        QTest::newRow("version") << QStringList{"-v"} << int(DeskAction::version) << "quorvo-desk " QUORVO_TEST_VERSION;
        QTest::newRow("unknown") << QStringList{"--tray"} << int(DeskAction::wrong) << "Unknown option 'tray'";
        QTest::newRow("a stray word") << QStringList{"server"} << int(DeskAction::wrong)
                                      << "Unexpected argument 'server'";
    }
    void arguments() {
        QFETCH(QStringList, args);
        QFETCH(int, action);
        QFETCH(QString, says);
        // The program's name comes first, as main() passes argv from index 0.
        args.prepend("quorvo-desk");
        desk::DeskArguments got = desk::read_desk_arguments(args);
        QCOMPARE(int(got.action), action);
        QVERIFY2(got.text.contains(says), qPrintable(got.text));
        // main() adds the line end itself when it prints this to standard error.
        if (got.action == DeskAction::wrong) QVERIFY(!got.text.contains('\n'));
    }
};

// No display is needed, as main() also reads the arguments before it makes its QApplication.
QTEST_GUILESS_MAIN(TestDeskArguments)
#include "test_arguments.moc"
