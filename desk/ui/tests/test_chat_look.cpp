// What each kind of chat line looks like, part by part; the text stays the
// one the chat view has always shown.
#include <QTest>

#include <QFont>

#include "desk/ui/chat_look.h"

using desk::ChatKind;
using desk::ChatLine;

namespace {

// "from+length:grey italic|purple|bold" for each range, joined by spaces.
QString described(const QList<QTextLayout::FormatRange>& formats) {
    QStringList out;
    for (const auto& r : formats) {
        QStringList look;
        // Just these two colours have a word. With another colour the word is missing, and the
        // comparison fails on that.
        if (r.format.foreground().color() == QColor(0x6e, 0x6e, 0x6e)) look << "grey";
        else if (r.format.foreground().color() == QColor(0x8a, 0x1f, 0x8e)) look << "purple";
        if (r.format.fontItalic()) look << "italic";
        if (r.format.fontWeight() == QFont::Bold) look << "bold";
        out << QString("%1+%2:%3").arg(r.start).arg(r.length).arg(look.join(' '));
    }
    // Words within a range are parted by a space, ranges by a comma and a space.
    return out.join(", ");
}

}  // namespace

// Compares the text and the formats of each line separately, so a change of look can't hide a
// change of wording.
class ChatLookTest : public QObject {
    Q_OBJECT

private slots:
    void each_kind_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("formats");
        // "[12:00:00] " takes 11 units, so the name starts at 11 and is 5 long.
        QTest::newRow("public") << int(ChatKind::message) << "[12:00:00] Marta: ciao" << "11+5:bold";
        // The time's 11 and the tag's 10 put the name at 21; the 6 left are ": ciao". The three
        // ranges cover the line without a gap.
        QTest::newRow("private") << int(ChatKind::private_message) << "[12:00:00] [PRIVATO] Marta: ciao"
                                 << "0+21:purple, 21+5:purple bold, 26+6:purple";
        // "[PRIVATO A " is 11 long, which puts the name at 22, and the tag's closing bracket falls
        // in the last range.
        QTest::newRow("private sent") << int(ChatKind::private_sent) << "[12:00:00] [PRIVATO A Marta] ciao"
                                      << "0+22:purple, 22+5:purple bold, 27+6:purple";
        QTest::newRow("notice") << int(ChatKind::system) << "[12:00:00] [SISTEMA] ciao" << "0+25:grey italic";
        QTest::newRow("search") << int(ChatKind::status) << "ciao" << "0+4:grey italic";
        QTest::newRow("debug") << int(ChatKind::debug) << "[12:00:00] [DEBUG connect] ciao" << "0+31:grey italic";
    }
    void each_kind() {
        QFETCH(int, kind);
        QFETCH(QString, text);
        QFETCH(QString, formats);
        // Sender, target and source are filled in for every row, so it is the kind that decides
        // which of them show.
        ChatLine line{.kind = ChatKind(kind), .time = "12:00:00", .sender = "Marta", .target = "Marta",
                      .source = "connect", .text = "ciao"};
        // The row for this kind expects the bare text, without a time.
        if (line.kind == ChatKind::status) line.time.clear();
        desk::LookedLine looked = desk::looked_line(line);
        QCOMPARE(looked.text, QString::fromStdString(desk::line_text(line)));  // read as it always was
        QCOMPARE(looked.text, text);
        QCOMPARE(described(desk::line_formats(looked.look, int(looked.text.size()))), formats);
    }

    // A name that holds what looks like a tag is still one name, in bold.
    void a_name_posing_as_a_tag_stays_a_name() {
        // The whole sender is 13 units long, tag included, and gets one bold range from 11.
        ChatLine line{.kind = ChatKind::message, .time = "12:00:00", .sender = "[SISTEMA] Bea", .text = "ciao"};
        desk::LookedLine looked = desk::looked_line(line);
        QCOMPARE(looked.text, QString("[12:00:00] [SISTEMA] Bea: ciao"));
        QCOMPARE(described(desk::line_formats(looked.look, int(looked.text.size()))), QString("11+13:bold"));
    }

    void a_plain_line_has_no_look() {
        // A default LineLook is plain, so even a length of 10 gives no range.
        QVERIFY(desk::line_formats(desk::LineLook{}, 10).isEmpty());
    }
};

QTEST_MAIN(ChatLookTest)
#include "test_chat_look.moc"
