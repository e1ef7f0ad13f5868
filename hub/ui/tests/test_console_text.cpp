// What the console shows: every kind of log line, masked or in the clear.
#include <QTest>

#include "hub/ui/console_text.h"

using hub_ui::mask_only_message;
using namespace Qt::Literals::StringLiterals;

// Checks the text made from log entries, for the window and for a stream. Two of the tests build
// one entry per data row and compare it with a line written out in full; the third turns a list of
// entries into lines in both views. In the masked view a user's words become one star per
// character plus one more, while the head of the line and the relay's own notices stay readable. A
// stream line also has the control characters in a name replaced by blanks.
class ConsoleText : public QObject {
    Q_OBJECT

private slots:
    // The head stays readable; the blank before the text and every character
    // of the text become "*", whatever the text or the names hold.
    void masks_the_whole_text_data() {
        QTest::addColumn<bool>("priv");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("head");
        QTest::addColumn<int>("stars");
        const QString pub = u"10:15:02 - Utente1 [192.168.1.20]: "_s;
        const QString priv = u"10:15:02 - [PRIVATO] Utente1 [192.168.1.20] -> Utente2: "_s;
        // Puts the sender last with a default, so that only the row about an odd name has to give
        // one; the column order stays that of the addColumn calls.
        auto row = [](const char* tag, bool is_priv, QString text, QString head, int stars, QString sender = u"Utente1"_s) {
            QTest::newRow(tag) << is_priv << sender << text << head << stars;
        };
        // "ciao a tutti" has 12 characters, and the mask is one longer than the text: 13.
        row("public message", false, u"ciao a tutti"_s, pub, 13);
        // Five letters give 6 stars. Counting UTF-8 bytes would give 7, as the last letter takes
        // two.
        row("accented letter counts once", false, u"città"_s, pub, 6);
        row("a time in the text", true, u"ci vediamo alle 12:30"_s, priv, 22);
        row("a password after a colon", false, u"password: x"_s, pub, 12);
        row("a link", false, u"vedi https://intranet.example/a:b?c=d"_s, pub, 38);
        row("ends in a colon", false, u"ok:"_s, pub, 4);
        row("only colons", true, u":::"_s, priv, 4);
        // Even an empty text leaves one star.
        row("empty message", false, QString(), pub, 1);
        // Two characters give 3 stars. QString holds the first as a surrogate pair, so its size()
        // is 3 and counting by it would give 4.
        row("character outside the BMP counts once", false, u"😀x"_s, pub, 3);
        // The sender itself holds a colon and a blank. Looking for the first such pair in the
        // finished line would mask from inside the name; the head must stay whole and only "c"
        // turn into 2 stars.
        row("a name that looks like a text", false, u"c"_s, u"10:15:02 - a: b [192.168.1.20]: "_s, 2, u"a: b"_s);
    }
    void masks_the_whole_text() {
        QFETCH(bool, priv);
        QFETCH(QString, sender);
        QFETCH(QString, text);
        QFETCH(QString, head);
        QFETCH(int, stars);
        std::string s = sender.toStdString(), t = text.toStdString();
        hub::HistoryEntry entry({.kind = priv ? hub::EntryKind::private_message : hub::EntryKind::message,
                                 .time = "10:15:02",
                                 .sender = s,
                                 .address = "192.168.1.20",
                                 .target = priv ? "Utente2" : "",
                                 .text = t});
        // The std::string form and the QString form of the masked line must agree, hence the same
        // expected value twice.
        QCOMPARE(QString::fromStdString(mask_only_message(entry)), head + QString(stars, u'*'));
        QCOMPARE(hub_ui::shown_line(entry, false), head + QString(stars, u'*'));
        QCOMPARE(hub_ui::shown_line(entry, true), head + text);
    }

    // Every kind of line as the log shows it; only a user's words are masked.
    void shows_each_entry_on_a_line_of_its_own() {
        using hub::EntryKind;
        // The first notice is given no time and its line starts with the words themselves; the
        // second has one and gets it as a prefix.
        std::vector<hub::HistoryEntry> entries = {
            hub::system_entry("SERVER AVVIATO"),
            hub::system_entry("CONNESSIONI RIFIUTATE: troppe in attesa in totale", "10:00:00"),
            hub::HistoryEntry({.kind = EntryKind::connected, .time = "10:00:01", .sender = "Anna", .address = "192.0.2.11"}),
            hub::HistoryEntry({.kind = EntryKind::message, .time = "10:00:02", .sender = "Anna", .address = "192.0.2.11", .text = "ciao"}),
            hub::HistoryEntry({.kind = EntryKind::private_message,
                               .time = "10:00:03",
                               .sender = "Anna",
                               .address = "192.0.2.11",
                               .target = "Bea",
                               .text = "psst"}),
            hub::HistoryEntry({.kind = EntryKind::disconnected, .time = "10:00:04", .sender = "Anna", .address = "192.0.2.11"}),
        };
        // These lines hold no user's words, so they are the same in both views.
        const QStringList common = {u"SERVER AVVIATO"_s, u"10:00:00 - CONNESSIONI RIFIUTATE: troppe in attesa in totale"_s,
                                    u"10:00:01 - CONNESSO: Anna [192.0.2.11]"_s};
        auto lines = [&](bool plain) {
            auto shown = hub_ui::shown_lines(entries, plain);
            return QStringList(shown.begin(), shown.end());
        };
        QCOMPARE(lines(false), (common + QStringList{u"10:00:02 - Anna [192.0.2.11]: *****"_s,
                                                    u"10:00:03 - [PRIVATO] Anna [192.0.2.11] -> Bea: *****"_s,
                                                    u"10:00:04 - DISCONNESSO: Anna [192.0.2.11]"_s}));
        QCOMPARE(lines(true), (common + QStringList{u"10:00:02 - Anna [192.0.2.11]: ciao"_s,
                                                   u"10:00:03 - [PRIVATO] Anna [192.0.2.11] -> Bea: psst"_s,
                                                   u"10:00:04 - DISCONNESSO: Anna [192.0.2.11]"_s}));
        // No entries give no lines, not one empty line.
        QVERIFY(hub_ui::shown_lines({}, false).empty());
    }

    // The lines a terminal or the journal is given: masked, and with nothing
    // in a name that moves the cursor, starts a line or reorders one.
    void stream_lines_hold_no_controls_data() {
        QTest::addColumn<QString>("target");  // empty: a public message
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        const QString priv = u"10:15:40 - [PRIVATO] Anna [192.0.2.11] -> "_s;
        // Four characters, two of them controls, give 5 stars: the mask already hides them, so no
        // blanks appear.
        QTest::newRow("a text's controls are stars like the rest")
            << QString() << u"a\nb\x1b"_s << u"10:15:40 - Anna [192.0.2.11]: *****"_s;
        // Only the escape character turns into a blank. The rest of the sequence stays as plain
        // letters, harmless to a terminal without its start.
        QTest::newRow("escape sequences in a target") << u"Bo\x1b[1A\x1b[2K"_s << u"x"_s << priv + u"Bo [1A [2K: **"_s;
        // The length 6 is given because the NUL would otherwise end the string early. The five
        // controls after "B" become five blanks.
        QTest::newRow("backspace, tab, bell, NUL, DEL") << QString::fromLatin1("B\b\t\a\0\x7f", 6) << u"x"_s
                                                        << priv + u"B     : **"_s;
        QTest::newRow("C1 controls: CSI, NEL") << u"B\u009b2J\u0085"_s << u"x"_s << priv + u"B 2J : **"_s;
        // Carriage return and line feed are replaced one by one, so the pair leaves two blanks
        // between "B" and "C".
        QTest::newRow("line breaks, separators, bidi override")
            << u"B\r\nC\u2028D\u2029E\u202e"_s << u"x"_s << priv + u"B  C D E : **"_s;
    }
    void stream_lines_hold_no_controls() {
        QFETCH(QString, target);
        QFETCH(QString, text);
        QFETCH(QString, line);
        std::string to = target.toStdString(), t = text.toStdString();
        // The row's target decides the kind: with an empty one the entry is public and its line
        // has no arrow.
        hub::HistoryEntry entry({.kind = to.empty() ? hub::EntryKind::message : hub::EntryKind::private_message,
                                 .time = "10:15:40",
                                 .sender = "Anna",
                                 .address = "192.0.2.11",
                                 .target = to,
                                 .text = t});
        QCOMPARE(QString::fromStdString(hub_ui::masked_stream_line(entry)), line);
        // A notice of the relay's own is kept as it is.
        auto notice = hub::system_entry("CONNESSIONI RIFIUTATE: troppe in attesa [192.0.2.11]", "10:15:00");
        QCOMPARE(hub_ui::masked_stream_line(notice), std::string("10:15:00 - CONNESSIONI RIFIUTATE: troppe in attesa [192.0.2.11]"));
    }
};

// No application object is created, since these functions only work on strings.
QTEST_APPLESS_MAIN(ConsoleText)
#include "test_console_text.moc"
