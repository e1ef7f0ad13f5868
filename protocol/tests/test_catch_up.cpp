// The lines only a desk that asked sees: each read back as built, the texts
// and sealed bytes that would break a line carried whole, and lines that are
// not theirs left alone.

#include <QTest>

#include "protocol/catch_up.h"

using proto::CatchUpKind;

namespace {

// Builders end a line with its feed and the reader takes lines without it. Only one feed is
// removed, so an extra one would reach the reader and show.
std::string without_feed(std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

}  // namespace

class TestCatchUp : public QObject {
    Q_OBJECT

private slots:
    void each_line_reads_back_as_built() {
        // The explicit length is needed because the first byte is zero, where a plain C string
        // would end. The literal writes 13 bytes and the 14th is its terminating zero, so the
        // sample has a zero at both ends.
        std::string sealed("\x00\n|;\xff\x16 binary", 14);
        proto::Earlier pub{41, 1'700'000'000'123, false, "Marta", "a text | with bars; and semicolons"};
        proto::Earlier priv{42, 1'700'000'000'456, true, "Luca", sealed};

        auto e = proto::read_catch_up_line(without_feed(proto::build_earlier(pub)));
        QVERIFY(e.kind == CatchUpKind::earlier);
        QCOMPARE(e.earlier.id, pub.id);
        QCOMPARE(e.earlier.at_ms, pub.at_ms);
        QVERIFY(!e.earlier.is_private);
        QCOMPARE(e.earlier.sender, pub.sender);
        QCOMPARE(e.earlier.text, pub.text);

        std::string built = proto::build_earlier(priv);
        QCOMPARE(std::count(built.begin(), built.end(), '\n'), 1L);  // the sealed bytes cannot end the line
        auto p = proto::read_catch_up_line(without_feed(built));
        QVERIFY(p.kind == CatchUpKind::earlier && p.earlier.is_private);
        QCOMPARE(p.earlier.text, sealed);

        QCOMPARE(proto::read_catch_up_line(without_feed(proto::build_seq(7))).earlier.id, std::int64_t(7));
        auto end = proto::read_catch_up_line(without_feed(proto::build_earlier_end(500, 3)));
        QVERIFY(end.kind == CatchUpKind::earlier_end);
        QCOMPARE(end.public_count, std::size_t(500));
        QCOMPARE(end.private_count, std::size_t(3));
        auto away = proto::read_catch_up_line(without_feed(proto::build_away({"Marta", "Luca Rossi"})));
        QCOMPARE(away.names, (std::vector<std::string>{"Marta", "Luca Rossi"}));
        // An empty list must give no names, not one empty name.
        QVERIFY(proto::read_catch_up_line(without_feed(proto::build_away({}))).names.empty());
        auto kept = proto::read_catch_up_line(without_feed(proto::build_kept("Marta")));
        QVERIFY(kept.kind == CatchUpKind::kept && kept.names == std::vector<std::string>{"Marta"});
        QVERIFY(proto::read_catch_up_line(without_feed(proto::build_undelivered("Bo"))).kind == CatchUpKind::undelivered);

        // The key is 32 raw bytes on both sides of the round trip; base64 exists only on the line.
        proto::CatchUpRequest asked{12345, std::string(32, '\x7f')};
        auto got = proto::read_catch_up_request(without_feed(proto::build_catch_up_request(asked)));
        // Stops the slot on failure, so the lines below never dereference an empty optional.
        QVERIFY(got);
        QCOMPARE(got->last_id, asked.last_id);
        QCOMPARE(got->sealing_public, asked.sealing_public);
    }

    // Qt Test runs this before the slot of the same name and then runs that slot once per row. A
    // keyword of another message gives none; a catch-up keyword with a bad body gives malformed.
    void lines_that_are_wrong_or_not_theirs_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("kind");
        QTest::newRow("a relayed message") << QByteArray("MSG|Marta|ciao") << int(CatchUpKind::none);
        QTest::newRow("YOU") << QByteArray("YOU|Marta|192.0.2.5") << int(CatchUpKind::none);
        QTest::newRow("SEQ without a number") << QByteArray("SEQ|x") << int(CatchUpKind::malformed);
        QTest::newRow("SEQ negative") << QByteArray("SEQ|-1") << int(CatchUpKind::malformed);
        // The value has 19 digits and would still fit a signed 64-bit integer, so what is refused
        // here is the length, not an overflow.
        QTest::newRow("SEQ too long") << QByteArray("SEQ|1234567890123456789") << int(CatchUpKind::malformed);
        // Five fields where six are needed: the text is missing altogether, which differs from an
        // empty text.
        QTest::newRow("EARLIER short") << QByteArray("EARLIER|1|2|M|Marta") << int(CatchUpKind::malformed);
        QTest::newRow("EARLIER of no kind") << QByteArray("EARLIER|1|2|X|Marta|t") << int(CatchUpKind::malformed);
        QTest::newRow("EARLIER with no sender") << QByteArray("EARLIER|1|2|M||t") << int(CatchUpKind::malformed);
        QTest::newRow("EARLIER sealed, not base64") << QByteArray("EARLIER|1|2|P|Luca|%%%") << int(CatchUpKind::malformed);
        QTest::newRow("EARLIER_END short") << QByteArray("EARLIER_END|1") << int(CatchUpKind::malformed);
        QTest::newRow("KEPT with no name") << QByteArray("KEPT|") << int(CatchUpKind::malformed);
        // The semicolon separates names in AWAY, so a line meant for one name must not hold it.
        QTest::newRow("UNDELIVERED, two names") << QByteArray("UNDELIVERED|a;b") << int(CatchUpKind::malformed);
    }
    void lines_that_are_wrong_or_not_theirs() {
        QFETCH(QByteArray, line);
        QFETCH(int, kind);
        QCOMPARE(int(proto::read_catch_up_line(line.toStdString()).kind), kind);
    }

    void requests_that_are_wrong_are_none() {
        // In order: the key is missing, the id is no number, the key is valid base64 but only
        // three bytes long, the key is not base64, and the keyword is another message's.
        for (const char* line : {"CATCHUP|1", "CATCHUP|x|AAAA", "CATCHUP|1|AAAA", "CATCHUP|1|%%%", "MSG|a|b"})
            QVERIFY2(!proto::read_catch_up_request(line), line);
    }
};

// Starts a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestCatchUp)
#include "test_catch_up.moc"
