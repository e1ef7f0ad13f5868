// The headless relay's log writer: the history, a line each, as the masked view shows it.
#include <cstdio>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "hub/ui/console_text.h"
#include "hub/ui/headless.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// The lines in the file so far.
QStringList lines_in(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
    if (lines.last().isEmpty()) lines.removeLast();
    return lines;
}

}  // namespace

class Headless : public QObject {
    Q_OBJECT

private slots:
    // A line is written while the relay runs, as soon as it is logged, not at the end.
    void writes_each_line_as_it_is_logged() {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"out"_s);
        std::FILE* out = std::fopen(path.toLocal8Bit().constData(), "w");
        QVERIFY(out);
        hub::History history;
        hub_ui::LogWriter writer(history, out);
        const QStringList logged{u"SERVER AVVIATO"_s, u"10:00:00 - Anna [192.0.2.11]: ******"_s};
        history.append(hub::system_entry("SERVER AVVIATO"));
        writer.line_logged();
        QTRY_COMPARE_WITH_TIMEOUT(lines_in(path), logged.mid(0, 1), 5000);
        history.append(hub::HistoryEntry({.kind = hub::EntryKind::message,
                                                        .time = "10:00:00",
                                                        .sender = "Anna",
                                                        .address = "192.0.2.11",
                                                        .text = "ciao!"}));
        writer.line_logged();
        QTRY_COMPARE_WITH_TIMEOUT(lines_in(path), logged, 5000);
        writer.finish();
        QCOMPARE(lines_in(path), logged);  // nothing twice
        std::fclose(out);
    }

    // Behind by more than the history keeps: the notice the console shows
    // for lines gone, then every line still kept, each once.
    void says_when_lines_went_before_it_wrote_them() {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"out"_s);
        std::FILE* out = std::fopen(path.toLocal8Bit().constData(), "w");
        QVERIFY(out);
        hub::History history(3);
        for (int i = 0; i < 10; ++i) {
            std::string name = std::to_string(i);
            history.append(hub::HistoryEntry({.kind = hub::EntryKind::message, .sender = name, .address = "x", .text = "ab"}));
        }
        hub_ui::LogWriter(history, out).finish();
        std::fclose(out);
        QCOMPARE(lines_in(path), (QStringList{hub_ui::dropped_lines_notice(3), u"7 [x]: ***"_s, u"8 [x]: ***"_s, u"9 [x]: ***"_s}));
    }
};

QTEST_APPLESS_MAIN(Headless)
#include "test_headless.moc"
