// What the console shows: masking of message lines and the order of the user list.
#include <QTest>

#include "hub/ui/console_text.h"

using console::mask_only_message;
using namespace Qt::Literals::StringLiterals;

class ConsoleText : public QObject {
    Q_OBJECT

private slots:
    // The head stays readable; the blank before the text and every character
    // of the text become "*", whatever the text holds.
    void masks_the_whole_text_data() {
        QTest::addColumn<QString>("head");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("stars");
        const QString pub = u"10:15:02 - Utente1 [192.168.1.20]: "_s;
        const QString priv = u"10:15:40 - [PRIVATO] Utente1 [192.168.1.20] -> Utente2: "_s;
        QTest::newRow("public message") << pub << u"ciao a tutti"_s << 13;
        QTest::newRow("accented letter counts once") << pub << u"città"_s << 6;
        QTest::newRow("a time in the text") << priv << u"ci vediamo alle 12:30"_s << 22;
        QTest::newRow("a password after a colon") << pub << u"password: x"_s << 12;
        QTest::newRow("a link") << pub << u"vedi https://intranet.example/a:b?c=d"_s << 38;
        QTest::newRow("ends in a colon") << pub << u"ok:"_s << 4;
        QTest::newRow("only colons") << priv << u":::"_s << 4;
        QTest::newRow("empty message") << pub << QString() << 1;
        QTest::newRow("character outside the BMP counts once") << pub << u"😀x"_s << 3;
        QTest::newRow("a head that looks like text") << u"a: b: "_s << u"c"_s << 2;
    }
    void masks_the_whole_text() {
        QFETCH(QString, head);
        QFETCH(QString, text);
        QFETCH(int, stars);
        auto entry = hub::user_entry(head.toStdString(), text.toStdString());
        QCOMPARE(QString::fromStdString(mask_only_message(entry)), head + QString(stars, u'*'));
        QCOMPARE(console::shown_line(entry, false), head + QString(stars, u'*'));
        QCOMPARE(console::shown_line(entry, true), head + text);
    }

    // A user line logged whole hides all of it; a system line hides nothing.
    void lines_without_a_text_apart() {
        hub::HistoryEntry whole{"10:00:00 - Anna [192.0.2.11]: ciao", hub::MsgType::user};
        QCOMPARE(QString::fromStdString(mask_only_message(whole)), QString(34, u'*'));
        hub::HistoryEntry system{"IP SERVER: 192.0.2.1:5000", hub::MsgType::system};
        QCOMPARE(QString::fromStdString(mask_only_message(system)), u"IP SERVER: 192.0.2.1:5000"_s);
    }

    // Only lines of type "user" are masked, and only while the plain view is off.
    void shows_each_entry_on_a_line_of_its_own() {
        std::vector<hub::HistoryEntry> entries = {
            {"SERVER AVVIATO", hub::MsgType::system},
            {"IP SERVER: 192.0.2.1:5000", hub::MsgType::system},
            hub::user_entry("10:00:00 - Anna [192.0.2.11]: ", "ciao"),
        };
        using Lines = std::vector<QString>;
        QCOMPARE(console::shown_lines(entries, false),
                 (Lines{u"SERVER AVVIATO"_s, u"IP SERVER: 192.0.2.1:5000"_s, u"10:00:00 - Anna [192.0.2.11]: *****"_s}));
        QCOMPARE(console::shown_lines(entries, true),
                 (Lines{u"SERVER AVVIATO"_s, u"IP SERVER: 192.0.2.1:5000"_s, u"10:00:00 - Anna [192.0.2.11]: ciao"_s}));
        QVERIFY(console::shown_lines({}, false).empty());
    }

    // The lines a terminal or the journal is given: masked, and with nothing
    // in the head that moves the cursor, starts a line or reorders one.
    void stream_lines_hold_no_controls_data() {
        QTest::addColumn<QString>("head");  // empty: a system line, all in `text`
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        const QString priv = u"10:15:40 - [PRIVATO] Anna [192.0.2.11] -> "_s;
        QTest::newRow("a system line as it is")
            << QString() << u"10:15:00 - CONNESSIONI RIFIUTATE: troppe in attesa [192.0.2.11]"_s
            << u"10:15:00 - CONNESSIONI RIFIUTATE: troppe in attesa [192.0.2.11]"_s;
        QTest::newRow("a text's controls are stars like the rest")
            << u"10:15:02 - Anna [192.0.2.11]: "_s << u"a\nb\x1b"_s << u"10:15:02 - Anna [192.0.2.11]: *****"_s;
        QTest::newRow("escape sequences in a target")
            << priv + u"Bo\x1b[1A\x1b[2K: "_s << u"x"_s << priv + u"Bo [1A [2K: **"_s;
        QTest::newRow("backspace, tab, bell, NUL, DEL") << priv + QString::fromLatin1("B\b\t\a\0\x7f: ", 8)
                                                        << u"x"_s << priv + u"B     : **"_s;
        QTest::newRow("C1 controls: CSI, NEL") << priv + u"B\u009b2J\u0085: "_s << u"x"_s
                                               << priv + u"B 2J : **"_s;
        QTest::newRow("line breaks, separators, bidi override")
            << priv + u"B\r\nC\u2028D\u2029E\u202e: "_s << u"x"_s << priv + u"B  C D E : **"_s;
    }
    void stream_lines_hold_no_controls() {
        QFETCH(QString, head);
        QFETCH(QString, text);
        QFETCH(QString, line);
        auto entry = head.isEmpty() ? hub::HistoryEntry{text.toStdString(), hub::MsgType::system}
                                    : hub::user_entry(head.toStdString(), text.toStdString());
        QCOMPARE(QString::fromStdString(console::masked_stream_line(entry)), line);
    }

    void sorts_users_by_lower_cased_name_data() {
        QTest::addColumn<QStringList>("joined");  // "name@ip" in registration order
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("case differs only: join order stays")
            << QStringList{u"Zoe@1"_s, u"anna@2"_s, u"Anna@3"_s, u"ANNA@4"_s}
            << QStringList{u"anna [2]"_s, u"Anna [3]"_s, u"ANNA [4]"_s, u"Zoe [1]"_s};
        QTest::newRow("same names, other join order")
            << QStringList{u"ANNA@4"_s, u"Anna@3"_s, u"anna@2"_s}
            << QStringList{u"ANNA [4]"_s, u"Anna [3]"_s, u"anna [2]"_s};
        // A locale would put É before z; code points put it after.
        QTest::newRow("code points, no collation")
            << QStringList{u"Émile@1"_s, u"zoe@2"_s, u"Bob@3"_s, u"bob_1@4"_s, u"bob1@5"_s}
            << QStringList{u"Bob [3]"_s, u"bob1 [5]"_s, u"bob_1 [4]"_s, u"zoe [2]"_s, u"Émile [1]"_s};
        // Enough equal names that an unstable sort would reorder them.
        QStringList many, many_rows;
        const QString spellings[] = {u"anna"_s, u"Anna"_s, u"ANNA"_s, u"aNNa"_s};
        for (int i = 0; i < 40; ++i) {
            many << u"%1@%2"_s.arg(spellings[i % 4]).arg(i);
            many_rows << u"%1 [%2]"_s.arg(spellings[i % 4]).arg(i);
        }
        QTest::newRow("many equal names keep join order") << (QStringList{u"zed@z"_s} + many)
                                                          << (many_rows + QStringList{u"zed [z]"_s});
        QTest::newRow("upper-case letter after lower-casing") << QStringList{u"b@1"_s, u"A@2"_s}
                                                              << QStringList{u"A [2]"_s, u"b [1]"_s};
        QTest::newRow("empty name first") << QStringList{u"a@1"_s, u"@2"_s}
                                          << QStringList{u" [2]"_s, u"a [1]"_s};
    }
    void sorts_users_by_lower_cased_name() {
        QFETCH(QStringList, joined);
        QFETCH(QStringList, rows);
        std::vector<proto::UserEntry> users;
        for (const QString& j : joined) {
            auto at = j.lastIndexOf(u'@');
            users.push_back({j.left(at).toStdString(), j.mid(at + 1).toStdString()});
        }
        auto shown = console::user_list_rows(users);
        QCOMPARE(QStringList(shown.begin(), shown.end()), rows);
    }
};

QTEST_APPLESS_MAIN(ConsoleText)
#include "test_console_text.moc"
