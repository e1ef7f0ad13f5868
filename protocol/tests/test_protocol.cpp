// The protocol layer: text helpers, client messages, line assembly, server lines, beacon, user list.
#include <QTest>

#include "protocol/messages.h"
#include "protocol/text.h"
#include "protocol/user_list.h"

using namespace proto;
using namespace Qt::Literals::StringLiterals;

Q_DECLARE_METATYPE(std::string)

namespace {
// Lets std::string results be compared with the QByteArray columns. It copies by length, so bytes
// outside ASCII and embedded zeros survive.
QByteArray b(const std::string& s) { return QByteArray::fromStdString(s); }
}  // namespace

// Each slot ending in _data fills the table for the slot of the same name, which Qt Test then runs
// once per row. The slots build their own readers and assemblers, so none of them depends on what
// another left behind.
class ProtocolTest : public QObject {
    Q_OBJECT

private slots:
    // The two results are separate questions: a text may be invalid with a tail of 0, when its end
    // can never become a character, or with a tail of 1 to 3, when more bytes could complete it.
    void utf8_validity_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("tail");  // incomplete bytes at the end
        QTest::newRow("ascii") << QByteArray("ciao") << true << 0;
        QTest::newRow("accent") << QByteArray("citt\xC3\xA0") << true << 0;
        // C0 AF and the next row's E0 80 AF spell "/" (2F) in more bytes than it needs, which
        // UTF-8 forbids.
        QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << false << 0;
        QTest::newRow("overlong three") << QByteArray("\xE0\x80\xAF") << false << 0;
        // ED A0 80 would be U+D800, half of a UTF-16 pair and not a character of its own.
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << false << 0;
        // F4 90 80 80 would be U+110000, one past the last code point.
        QTest::newRow("above 10FFFF") << QByteArray("\xF4\x90\x80\x80") << false << 0;
        QTest::newRow("cut two-byte") << QByteArray("ab\xC3") << false << 1;
        QTest::newRow("cut three-byte") << QByteArray("a\xE2\x82") << false << 2;
        // Three bytes of a four-byte emoji, the longest tail there can be: with the fourth byte it
        // would be whole.
        QTest::newRow("cut four-byte") << QByteArray("\xF0\x9F\x98") << false << 3;
        // After F0 the second byte must be 90 or more, so F0 80 is already wrong and no later byte
        // can complete it. It must not be held back as a tail.
        QTest::newRow("cut overlong start") << QByteArray("a\xF0\x80") << false << 0;
        QTest::newRow("lone continuation") << QByteArray("a\x80") << false << 0;
    }
    void utf8_validity() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        QFETCH(int, tail);
        std::string s = bytes.toStdString();
        QCOMPARE(is_valid_utf8(s), valid);
        QCOMPARE(static_cast<int>(incomplete_tail(s)), tail);
    }

    // Each row is decoded as two successive reads, since what the first leaves unfinished decides
    // how the second begins.
    void decoding_drops_invalid_bytes_data() {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<QByteArray>("decoded");
        QTest::newRow("clean") << QByteArray("ciao") << QByteArray("!") << QByteArray("ciao!");
        // The literal is cut after \xFF because a hex escape takes every hex digit that follows,
        // and "b" and "c" are hex digits.
        QTest::newRow("invalid dropped") << QByteArray("a\xFF" "b\xC0\xAF" "c") << QByteArray() << QByteArray("abc");
        QTest::newRow("surrogate dropped") << QByteArray("x\xED\xA0\x80y") << QByteArray() << QByteArray("xy");
        QTest::newRow("split character joined") << QByteArray("citt\xC3") << QByteArray("\xA0!") << QByteArray("citt\xC3\xA0!");
        QTest::newRow("split emoji joined") << QByteArray("\xF0\x9F") << QByteArray("\x98\x80") << QByteArray("\xF0\x9F\x98\x80");
        // C3 waits for a continuation byte, but "b" is not one: the waiting byte is dropped and
        // "b" is kept.
        QTest::newRow("cut character never finished") << QByteArray("a\xC3") << QByteArray("b") << QByteArray("ab");
        // U+FFFD sent as a real character must stay, so a decoder may not use it to recognise its
        // own errors.
        QTest::newRow("replacement char kept") << QByteArray("\xEF\xBF\xBD") << QByteArray() << QByteArray("\xEF\xBF\xBD");
    }
    void decoding_drops_invalid_bytes() {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(QByteArray, decoded);
        // The carry is the only link between the two calls, so both must get the same variable.
        std::string carry;
        std::string out = decode_dropping_invalid(first.toStdString(), carry);
        out += decode_dropping_invalid(second.toStdString(), carry);
        QCOMPARE(b(out), decoded);
    }

    void text_helpers() {
        // The no-break space (C2 A0) and the em space (E2 80 83) are trimmed like ASCII blanks,
        // while the two blanks inside the text stay.
        QCOMPARE(trim("\xC2\xA0 \t ciao  a\r\n\xE2\x80\x83"), std::string("ciao  a"));
        QCOMPARE(lower("\xC3\x80" "BC"), std::string("\xC3\xA0" "bc"));
        // Only the first letter of the whole text goes up and the others go down, so "rossi" keeps
        // its small r.
        QCOMPARE(capitalize("mARIO rossi"), std::string("Mario rossi"));
        QCOMPARE(capitalize("\xC3\xA9lodie"), std::string("\xC3\x89lodie"));
        // Six bytes but five characters, as the accented letter takes two bytes.
        QCOMPARE(code_points("citt\xC3\xA0"), std::size_t(5));
        QCOMPARE(parse_whole_number(" 5000 "), std::optional<long>(5000));
        // Above the largest port, yet accepted: the parser does not know what the number is for.
        // The beacon rows below rely on this.
        QCOMPARE(parse_whole_number("70000"), std::optional<long>(70000));
        QCOMPARE(parse_whole_number("50a"), std::optional<long>());
        QCOMPARE(parse_whole_number(""), std::optional<long>());
        QCOMPARE(now().size(), std::size_t(8));
        QVERIFY(QTime::fromString(QString::fromStdString(now()), "HH:mm:ss").isValid());
    }

    // The replaced characters are those that could start a new row or change the direction of the
    // text on screen. Each becomes exactly one replacement, which the slot below relies on.
    void forging_characters_replaced_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("cleaned");
        QTest::newRow("line feed") << QString("a\nb") << QString("a b");
        QTest::newRow("carriage return") << QString("a\rb") << QString("a b");
        QTest::newRow("vertical tab and form feed") << QString("a\vb\fc") << QString("a b c");
        QTest::newRow("next line") << QString::fromUtf16(u"a\u0085b") << QString("a b");
        // Shown as a line break, U+2028 would make the rest look like a system row of its own.
        // Replaced, the forged part stays inside the sender's row.
        QTest::newRow("line separator") << QString::fromUtf16(u"ciao\u2028[10:00:01] [SISTEMA]") << QString("ciao [10:00:01] [SISTEMA]");
        QTest::newRow("paragraph separator") << QString::fromUtf16(u"a\u2029b") << QString("a b");
        QTest::newRow("embeddings and overrides") << QString::fromUtf16(u"\u202Aa\u202Bb\u202Cc\u202Dd\u202E") << QString(" a b c d ");
        QTest::newRow("isolates") << QString::fromUtf16(u"\u2066a\u2067b\u2068c\u2069") << QString(" a b c ");
        // The joiner U+200D ties the two emoji into one picture and U+FE0F asks for the coloured
        // heart, so replacing either would spoil ordinary messages.
        QTest::newRow("joiner and variation selector kept") << QString::fromUtf16(u"\U0001F469\u200D\U0001F4BB \u2764\uFE0F")
                                                            << QString::fromUtf16(u"\U0001F469\u200D\U0001F4BB \u2764\uFE0F");
        QTest::newRow("tab kept") << QString("a\tb") << QString("a\tb");
        QTest::newRow("accents kept") << QString::fromUtf16(u"citt\u00E0 \u00E8") << QString::fromUtf16(u"citt\u00E0 \u00E8");
    }
    void forging_characters_replaced() {
        QFETCH(QString, text);
        QFETCH(QString, cleaned);
        QCOMPARE(QString::fromStdString(replace_forging(text.toStdString(), U' ')), cleaned);
        // Derives the expected text for "_" from the one for a space: a position that differs from
        // the input was replaced. In "ciao", U+2028, "[10:00:01] [SISTEMA]" only index 4 differs,
        // so the genuine space further on stays. This works because every replaced character is a
        // single UTF-16 unit.
        QString underscored = cleaned;
        for (qsizetype i = 0; i < text.size(); ++i)
            if (text[i] != cleaned[i]) underscored[i] = u'_';
        QCOMPARE(QString::fromStdString(replace_forging(text.toStdString(), U'_')), underscored);
    }

    // The time text is kept for a second at most: it follows the clock.
    void now_follows_the_clock() {
        std::string before = now();
        // Longer than a second, so the displayed second must have changed even if the first call
        // came right at the start of one.
        QTest::qSleep(1100);
        QTime shown = QTime::fromString(QString::fromStdString(now()), "HH:mm:ss");
        QVERIFY(now() != before);
        // The text is taken before the clock is read, so the second may turn between them and a
        // difference of 1 is allowed.
        int apart = qAbs(shown.secsTo(QTime::currentTime()));
        // With 23:59:59 shown and 00:00:00 on the clock, apart is 86399, and 86400 - 86399 gives
        // 1.
        QVERIFY(qMin(apart, 86400 - apart) <= 1);  // across midnight too
    }

    // The bytes on the wire, which peers of every version rely on.
    void builders() {
        // What a client sends has no line feed at the end; the relay's lines further down have
        // one. The bars inside the text go out unescaped, as the readers keep them in the last
        // field.
        QCOMPARE(build_join("Anna"), std::string("JOIN|Anna"));
        QCOMPARE(build_msg("Anna", "a|b"), std::string("MSG|Anna|a|b"));
        QCOMPARE(build_pmsg("Anna", "Marta", "a|b"), std::string("PMSG|Anna|Marta|a|b"));
        QCOMPARE(build_you("Anna", "192.168.1.20"), std::string("YOU|Anna|192.168.1.20\n"));
        // Nobody online still gives the keyword with its bar, without which the reader would
        // ignore the line.
        QCOMPARE(build_users({}), std::string("USERS|\n"));
        QCOMPARE(build_users({{"Anna", "192.168.1.20"}, {"Marta", "192.168.1.31"}}),
                 std::string("USERS|Anna,192.168.1.20;Marta,192.168.1.31\n"));
        QCOMPARE(build_sistema("Anna è entrato"), std::string("SISTEMA|Anna è entrato\n"));
        QCOMPARE(build_relayed_msg("Anna", "a|b"), std::string("MSG|Anna|a|b\n"));
        QCOMPARE(build_relayed_pmsg("Anna", "a|b"), std::string("PMSG|Anna|a|b\n"));
        QCOMPARE(build_beacon("192.168.1.5", 5000), std::string("CHAT_SERVER|192.168.1.5|5000|QUORVO"));
    }

    // What one side builds, the other reads back field for field.
    void builders_and_readers_agree() {
        // Holds the three separators the protocol uses, "|", ";" and ",", so a reader that splits
        // the text too far is caught.
        const std::string text = "a|b: c;d,e";
        auto msg = read_client_message(build_msg("Anna", text), false);
        QCOMPARE(int(msg.kind), int(ClientKind::msg));
        QCOMPARE(msg.text, text);
        auto pmsg = read_client_message(build_pmsg("Anna", "Marta", text), false);
        QCOMPARE(int(pmsg.kind), int(ClientKind::pmsg));
        QCOMPARE(pmsg.target, std::string("Marta"));
        QCOMPARE(pmsg.text, text);
        auto join = read_client_message(build_join("Anna"), true);
        QCOMPARE(int(join.kind), int(ClientKind::join));
        QCOMPARE(join.name, std::string("Anna"));

        // Cuts the feed the way a line assembler would. The result owns its strings, so it stays
        // valid after a temporary passed in is gone.
        auto line = [](const std::string& built) { return read_server_line(std::string_view(built).substr(0, built.size() - 1)); };
        struct Case {
            std::string built;
            ServerKind kind;
            std::string name, ip, text;
        };
        const std::vector<Case> cases = {
            {build_relayed_msg("Anna", text), ServerKind::msg, "Anna", "", text},
            {build_relayed_pmsg("Anna", text), ServerKind::pmsg, "Anna", "", text},
            {build_sistema(text), ServerKind::sistema, "", "", text},
            {build_you("Anna", "192.168.1.20"), ServerKind::you, "Anna", "192.168.1.20", ""},
        };
        for (const auto& c : cases) {
            auto r = line(c.built);
            QCOMPARE(int(r.kind), int(c.kind));
            // Given the line with its feed still on, since only the keyword at the start counts.
            QCOMPARE(int(server_kind_of(c.built)), int(c.kind));
            QCOMPARE(r.name, c.name);
            QCOMPARE(r.ip, c.ip);
            QCOMPARE(r.text, c.text);
        }
        const std::vector<UserEntry> users = {{"Anna", "192.168.1.20"}, {"Marta", "192.168.1.31"}};
        auto list = line(build_users(users));
        QCOMPARE(int(list.kind), int(ServerKind::users));
        QCOMPARE(int(server_kind_of(build_users(users))), int(ServerKind::users));
        QVERIFY(list.users == users);
        QCOMPARE(int(server_kind_of("PRIVMSG #x :y")), int(ServerKind::ignored));
    }

    void client_messages_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("first");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("text");
        // Fields a row leaves out are expected empty, so a reader that fills a field not belonging
        // to the kind fails the row.
        auto row = [](const char* tag, QByteArray bytes, bool first, ClientKind kind, QByteArray name = {},
                      QByteArray target = {}, QByteArray text = {}) {
            QTest::newRow(tag) << bytes << first << int(kind) << name << target << text;
        };
        row("join", "JOIN|Anna", true, ClientKind::join, "Anna");
        // Trimmed twice: the whole read before the keyword is looked for, then the name after it.
        row("join trimmed", "  JOIN|  Anna Rossi \n", true, ClientKind::join, "Anna Rossi");
        row("join blank name", "JOIN|   ", true, ClientKind::join, "");
        // The name is everything after "JOIN|" and is not split, so separators stay in it.
        row("join keeps separators", "JOIN|a|b,c;d", true, ClientKind::join, "a|b,c;d");
        row("join lower case", "join|Anna", true, ClientKind::join_unnamed);
        // Only a join is understood on the first read, so this one gives no text: the peer is
        // unnamed and its message is not delivered as one.
        row("first is a message", "MSG|Anna|ciao", true, ClientKind::join_unnamed);
        row("first empty", "", true, ClientKind::join_unnamed);
        // Reads are not divided into messages, so a message that arrives glued to the join becomes
        // part of the name.
        row("join with message", "JOIN|AnnaMSG|Anna|ciao", true, ClientKind::join, "AnnaMSG|Anna|ciao");
        row("msg", "MSG|Anna|ciao", false, ClientKind::msg, {}, {}, "ciao");
        // The blanks at the end go with the trim of the whole read, while those before "ciao" lie
        // inside it and stay.
        row("msg keeps lead blanks", "MSG|Anna|  ciao  ", false, ClientKind::msg, {}, {}, "  ciao");
        row("msg with separators", "MSG|Anna|a|b", false, ClientKind::msg, {}, {}, "a|b");
        row("two msgs in one read", "MSG|Anna|ciaoMSG|Anna|come va", false, ClientKind::msg, {}, {},
            "ciaoMSG|Anna|come va");
        // The second bar is there, so there are three parts and the text is empty but valid. In
        // the next row the bar is missing, which makes it malformed.
        row("msg empty text", "MSG|Anna|", false, ClientKind::msg, {}, {}, "");
        row("msg malformed", "MSG|ciao", false, ClientKind::malformed);
        // Three splits for PMSG, one more than for MSG because of the target, and the bar in the
        // text stays.
        row("pmsg", "PMSG|Anna|Marta|ci vediamo|dopo", false, ClientKind::pmsg, {}, "Marta", "ci vediamo|dopo");
        row("pmsg malformed", "PMSG|Anna|Marta", false, ClientKind::malformed);
        row("second join ignored", "JOIN|Bob", false, ClientKind::ignored);
        row("empty ignored", "  ", false, ClientKind::ignored);
        // The bar belongs to the keyword test, so neither a bare "MSG" nor "MSGX|" matches.
        row("no separator", "MSG", false, ClientKind::ignored);
        row("longer keyword", "MSGX|a|b", false, ClientKind::ignored);
        row("invalid utf8", "MSG|Anna|\xC3", false, ClientKind::undecodable);
        // Undecodable wins over the first-read rule, so the caller can tell this peer from one
        // that merely gave no name.
        row("invalid first read", "JOIN|\xFF", true, ClientKind::undecodable);
    }
    void client_messages() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, first);
        QFETCH(int, kind);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, text);
        ClientMessage m = read_client_message(bytes.toStdString(), first);
        QCOMPARE(int(m.kind), kind);
        QCOMPARE(b(m.name), name);
        QCOMPARE(b(m.target), target);
        QCOMPARE(b(m.text), text);
    }

    // A read that ends inside a character keeps it for the next read.
    void client_reads_carry_cut_characters() {
        ClientReads reads;
        // 9 bytes of head, 1014 letters and the first byte of a two-byte character fill a read of
        // 1024 exactly.
        std::string first = "MSG|Anna|" + std::string(1014, 'a') + "\xC3";  // 1024 bytes
        QCOMPARE(first.size(), std::size_t(1024));
        auto m1 = reads.next(first);
        QVERIFY(m1);
        QCOMPARE(read_client_message(*m1, false).kind, ClientKind::msg);
        auto m2 = reads.next("\xA0 e poi");
        QVERIFY(m2);
        // The byte held back from the first read now stands in front of the second.
        QCOMPARE(*m2, std::string("\xC3\xA0 e poi"));
        // Only the cut character is carried, not the message: the rest begins with no keyword and
        // so is ignored.
        QCOMPARE(read_client_message(*m2, false).kind, ClientKind::ignored);

        ClientReads lone;
        // Two of the three bytes of the euro sign. With nothing before them there is no message to
        // return, not even an empty one.
        QVERIFY(!lone.next("\xE2\x82"));  // nothing to handle yet
        QCOMPARE(*lone.next("\xAC"), std::string("\xE2\x82\xAC"));

        // Bytes that can never be valid are passed on and judged undecodable.
        ClientReads bad;
        // FF spoils what stands before the cut C3, so nothing is held back and the whole read is
        // passed on.
        auto m3 = bad.next("MSG|a|\xFF\xC3");
        QVERIFY(m3);
        QCOMPARE(read_client_message(*m3, false).kind, ClientKind::undecodable);
    }

    void line_assembly() {
        LineAssembler a;
        // The blank and the empty line must not come out, so the third call below looks past them
        // to the unfinished SISTEMA line.
        a.feed("YOU|Anna|192.0.2.11\nUSERS|Anna,192.0.2.11\n  \n\nSISTEMA|Anna ");
        QCOMPARE(*a.next_line(), std::string("YOU|Anna|192.0.2.11"));
        QCOMPARE(*a.next_line(), std::string("USERS|Anna,192.0.2.11"));
        QVERIFY(!a.next_line());  // the third line is not complete
        // Half a character waits in the decoder's carry and completes no line; its second byte
        // comes first in the next feed.
        a.feed("\xC3");
        QVERIFY(!a.next_line());
        a.feed("\xA8 entrato\r\nMSG|x|\xFFhi\n");
        // The split character is whole again, the blank before it is kept and the carriage return
        // is trimmed away.
        QCOMPARE(*a.next_line(), std::string("SISTEMA|Anna \xC3\xA8 entrato"));
        QCOMPARE(*a.next_line(), std::string("MSG|x|hi"));
        QVERIFY(!a.next_line());
    }

    // The longest line the client takes is 16 MiB; one byte more ends the
    // connection. The cases run at a small bound (16 MiB through the
    // byte-checking decoder is slow in the sanitizer build), and the real
    // bound is checked once.
    void line_bound_data() {
        QTest::addColumn<qsizetype>("bound");      // 0: the real one
        QTest::addColumn<qsizetype>("length");
        QTest::addColumn<qsizetype>("read_size");  // 0: the whole stream in one read
        QTest::addColumn<bool>("ended");           // the line's feed arrives
        QTest::addColumn<bool>("overflows");
        // 64 KiB, or 65536 bytes. In the rows below + binds tighter than <<, so small + 1 is one
        // value in its column.
        const qsizetype small = 64 << 10;
        QTest::newRow("at the bound, one read") << small << small << qsizetype(0) << true << false;
        QTest::newRow("at the bound, 4 KiB reads") << small << small << qsizetype(4096) << true << false;
        QTest::newRow("past the bound, one read") << small << small + 1 << qsizetype(0) << true << true;
        QTest::newRow("past the bound, 4 KiB reads") << small << small + 1 << qsizetype(4096) << true << true;
        // The overflow must show without waiting for a feed, or a peer that never ends its line
        // could fill the memory.
        QTest::newRow("past the bound, never ended") << small << small + 1 << qsizetype(4096) << false << true;
        QTest::newRow("past 16 MiB, one read") << qsizetype(0) << qsizetype(max_line_bytes) + 1 << qsizetype(0) << true << true;
    }
    void line_bound() {
        QFETCH(qsizetype, bound);
        QFETCH(qsizetype, length);
        QFETCH(qsizetype, read_size);
        QFETCH(bool, ended);
        QFETCH(bool, overflows);
        // The short line before the long one must come out in every row; the one after it comes
        // out only when the bound was kept.
        std::string stream = "SISTEMA|prima\n" + std::string(std::size_t(length), 'x') + (ended ? "\nSISTEMA|dopo\n" : "");
        LineAssembler a = bound ? LineAssembler(std::size_t(bound)) : LineAssembler();
        // Lines over 20 bytes are recorded by their length, to keep a failure readable.
        // "SISTEMA|prima" has 13 bytes and is recorded as it is.
        std::vector<std::string> got;
        std::size_t step = read_size ? std::size_t(read_size) : stream.size();
        // Lines are drained after each read, as a client would do. The last substr may be shorter
        // than the step.
        for (std::size_t at = 0; at < stream.size(); at += step) {
            a.feed(std::string_view(stream).substr(at, step));
            while (auto line = a.next_line()) got.push_back(line->size() > 20 ? "long " + std::to_string(line->size()) : *line);
        }
        QCOMPARE(a.overflowed(), overflows);
        std::vector<std::string> expected{"SISTEMA|prima"};
        if (!overflows && ended) expected.insert(expected.end(), {"long " + std::to_string(length), "SISTEMA|dopo"});
        QCOMPARE(got, expected);
        a.feed("SISTEMA|ancora\n");  // nothing more once past the bound
        QCOMPARE(a.next_line().has_value(), !overflows);
        // Guards the table itself: in a row neither ended nor overflowing, the line fed last would
        // be glued to the unfinished one and the check above would mean nothing.
        QVERIFY(ended || overflows);
    }

    // Many lines in one read and a line spread over many reads come out whole
    // and in order (the buffer is neither searched nor moved from its start each time).
    void many_lines_and_long_reads() {
        LineAssembler a;
        std::string stream;
        for (int i = 0; i < 100000; ++i) stream += "MSG|u|" + std::to_string(i) + "\n";
        // A last line without its feed: it stays in the buffer while the lines before it are taken
        // out one by one.
        stream += "MSG|u|" + std::string(1000000, 'y');
        a.feed(stream);
        for (int i = 0; i < 100000; ++i) {
            auto line = a.next_line();
            QVERIFY(line);
            if (*line != "MSG|u|" + std::to_string(i)) QFAIL(line->c_str());
        }
        // 500 reads of 4096 bytes add 2,048,000, so the line ends at 3,048,006 bytes with its 6 of
        // head, well under the 16 MiB bound.
        for (int i = 0; i < 500; ++i) {
            a.feed(std::string(4096, 'z'));
            QVERIFY(!a.next_line());
        }
        a.feed("\n");
        auto last = a.next_line();
        QVERIFY(last);
        QCOMPARE(last->size(), std::string("MSG|u|").size() + 1000000 + 500 * 4096);
        QVERIFY(!a.overflowed());
    }

    void server_lines_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("ip");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("users");
        auto row = [](const char* tag, QByteArray line, ServerKind kind, QByteArray name = {}, QByteArray ip = {},
                      QByteArray text = {}, int users = 0) {
            QTest::newRow(tag) << line << int(kind) << name << ip << text << users;
        };
        row("msg", "MSG|Anna|a|b", ServerKind::msg, "Anna", {}, "a|b");
        // A message with too few fields is dropped quietly, while YOU and USERS lines with the
        // wrong fields are reported as malformed.
        row("msg malformed", "MSG|Anna", ServerKind::ignored);
        row("pmsg", "PMSG|Marta|ciao", ServerKind::pmsg, "Marta", {}, "ciao");
        row("pmsg malformed", "PMSG|Marta", ServerKind::ignored);
        row("sistema", "SISTEMA|Anna \xC3\xA8 entrato", ServerKind::sistema, {}, {}, "Anna \xC3\xA8 entrato");
        row("sistema empty", "SISTEMA|", ServerKind::sistema);
        row("sistema separators", "SISTEMA|a|b", ServerKind::sistema, {}, {}, "a|b");
        row("you", "YOU|Anna|192.0.2.11", ServerKind::you, "Anna", "192.0.2.11");
        row("you four fields", "YOU|An|na|192.0.2.11", ServerKind::malformed);
        row("you two fields", "YOU|Anna", ServerKind::malformed);
        row("users", "USERS|Anna,192.168.1.20;Marta,192.168.1.31", ServerKind::users, {}, {}, {}, 2);
        row("users empty", "USERS|", ServerKind::users, {}, {}, {}, 0);
        // The empty entry after the last semicolon is skipped and not counted as a user.
        row("users trailing semicolon", "USERS|Anna,192.168.1.20;", ServerKind::users, {}, {}, {}, 1);
        // The comma in the name makes three fields, and one such entry refuses the whole line, not
        // just itself.
        row("users two commas", "USERS|Rossi, Anna,192.168.1.20", ServerKind::malformed);
        row("users no comma", "USERS|Anna", ServerKind::malformed);
        row("no kind", "HELLO|x", ServerKind::ignored);
        row("keyword without separator", "SISTEMA", ServerKind::ignored);
        row("lower case keyword", "msg|a|b", ServerKind::ignored);
    }
    void server_lines() {
        QFETCH(QByteArray, line);
        QFETCH(int, kind);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, ip);
        QFETCH(QByteArray, text);
        QFETCH(int, users);
        ServerLine r = read_server_line(line.toStdString());
        QCOMPARE(int(r.kind), kind);
        QCOMPARE(b(r.name), name);
        QCOMPARE(b(r.ip), ip);
        QCOMPARE(b(r.text), text);
        QCOMPARE(int(r.users.size()), users);
        // The error text is set exactly when the line is malformed, so a caller may show it
        // without further checks.
        QCOMPARE(r.error.empty(), r.kind != ServerKind::malformed);
    }

    // Reading does not sort: "beta" stays before "Alfa". The order shown to people comes from
    // sorted_users, tested below.
    void user_entries_keep_server_order() {
        auto r = read_server_line("USERS|beta,1.1.1.1;Alfa,1.1.1.2");
        QCOMPARE(r.users.size(), std::size_t(2));
        QCOMPARE(r.users[0], (UserEntry{"beta", "1.1.1.1"}));
        QCOMPARE(r.users[1], (UserEntry{"Alfa", "1.1.1.2"}));
    }

    void beacons_data() {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("ip");
        QTest::addColumn<int>("port");
        QTest::newRow("full") << QByteArray("CHAT_SERVER|192.168.1.5|5000|QUORVO") << int(BeaconKind::full)
                              << QByteArray("192.168.1.5") << 5000;
        // Nothing after the port is looked at, so further fields, or a missing tag as in the next
        // row, change nothing.
        QTest::newRow("extra field") << QByteArray("CHAT_SERVER|192.168.1.5|5000|QUORVO|extra")
                                     << int(BeaconKind::full) << QByteArray("192.168.1.5") << 5000;
        QTest::newRow("no tag") << QByteArray("CHAT_SERVER|10.0.0.1|6000") << int(BeaconKind::full)
                                << QByteArray("10.0.0.1") << 6000;
        // The beacon reader passes the number on unchecked, so whoever connects must check the
        // range.
        QTest::newRow("port out of range kept") << QByteArray("CHAT_SERVER|10.0.0.1|70000|QUORVO")
                                                << int(BeaconKind::full) << QByteArray("10.0.0.1") << 70000;
        QTest::newRow("empty address") << QByteArray("CHAT_SERVER||5000|QUORVO") << int(BeaconKind::full)
                                       << QByteArray() << 5000;
        // Without a readable port the kind is address_only and the port stays 0, which tells the
        // caller not to use it.
        QTest::newRow("no port") << QByteArray("CHAT_SERVER|10.0.0.1") << int(BeaconKind::address_only)
                                 << QByteArray("10.0.0.1") << 0;
        QTest::newRow("port not a number") << QByteArray("CHAT_SERVER|10.0.0.1|abc|QUORVO")
                                           << int(BeaconKind::address_only) << QByteArray("10.0.0.1") << 0;
        QTest::newRow("other keyword") << QByteArray("HELLO|192.168.1.5|5000") << int(BeaconKind::not_beacon)
                                       << QByteArray() << 0;
        QTest::newRow("lower case") << QByteArray("chat_server|1.2.3.4|5000") << int(BeaconKind::not_beacon)
                                    << QByteArray() << 0;
        // The keyword is matched with its bar, which also makes sure the address field exists when
        // it is read.
        QTest::newRow("no separator") << QByteArray("CHAT_SERVER") << int(BeaconKind::not_beacon) << QByteArray()
                                      << 0;
        // The whole datagram is checked, so a bad byte in a field that is never used still
        // disqualifies it.
        QTest::newRow("not utf8") << QByteArray("CHAT_SERVER|1.2.3.4|5000|\xFF") << int(BeaconKind::not_beacon)
                                  << QByteArray() << 0;
    }
    void beacons() {
        QFETCH(QByteArray, datagram);
        QFETCH(int, kind);
        QFETCH(QByteArray, ip);
        QFETCH(int, port);
        Beacon r = read_beacon(datagram.toStdString());
        QCOMPARE(int(r.kind), kind);
        QCOMPARE(b(r.ip), ip);
        QCOMPARE(int(r.port), port);
    }

    // The one order and row text of every user list, in the console and in
    // the client.
    void user_list_data() {
        QTest::addColumn<QStringList>("joined");  // "name@ip" in the order of joining
        QTest::addColumn<QStringList>("rows");
        // The three spellings of one name are equal once lowered, so they keep the order 2, 3, 4
        // in which they joined, and all come before Zoe.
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
        // Ten rounds of four spellings give 40 equal names, whose number shows where each one
        // stood.
        const QString spellings[] = {u"anna"_s, u"Anna"_s, u"ANNA"_s, u"aNNa"_s};
        for (int i = 0; i < 40; ++i) {
            many << u"%1@%2"_s.arg(spellings[i % 4]).arg(i);
            many_rows << u"%1 [%2]"_s.arg(spellings[i % 4]).arg(i);
        }
        // "zed" joins first and must end last, so a list returned unsorted would fail as well.
        QTest::newRow("many equal names keep join order") << (QStringList{u"zed@z"_s} + many)
                                                          << (many_rows + QStringList{u"zed [z]"_s});
        QTest::newRow("upper-case letter after lower-casing") << QStringList{u"b@1"_s, u"A@2"_s}
                                                              << QStringList{u"A [2]"_s, u"b [1]"_s};
        // The row of an empty name begins with the blank that precedes the bracket.
        QTest::newRow("empty name first") << QStringList{u"a@1"_s, u"@2"_s} << QStringList{u" [2]"_s, u"a [1]"_s};
        // The line feed, the direction override and the carriage return each become "_", in the
        // address as well as in the name. The rows also swap, as "a" comes before "bo".
        QTest::newRow("what would forge a row or a sender")
            << QStringList{u"Bo\nEve [1.2.3.4]@1"_s, u"A\u202eB@2\r"_s}
            << QStringList{u"A_B [2_]"_s, u"Bo_Eve [1.2.3.4] [1]"_s};
        // "Anna" is the beginning of "Anna [x]" and so sorts first; the brackets in a name are
        // left as they are.
        QTest::newRow("a name that holds \" [\" stays whole") << QStringList{u"Anna [x]@1"_s, u"Anna@2"_s}
                                                            << QStringList{u"Anna [2]"_s, u"Anna [x] [1]"_s};
        QTest::newRow("nobody") << QStringList{} << QStringList{};
    }
    void user_list() {
        QFETCH(QStringList, joined);
        QFETCH(QStringList, rows);
        std::vector<UserEntry> users;
        for (const QString& j : joined) {
            // Splits at the last "@", so a name could hold one too; in "@2" it is at 0 and the
            // name is empty.
            auto at = j.lastIndexOf(u'@');
            users.push_back({j.left(at).toStdString(), j.mid(at + 1).toStdString()});
        }
        QStringList shown;
        // Sorting works on the names as received and the row text is made afterwards, one user at
        // a time.
        for (const auto& u : sorted_users(users)) shown << QString::fromStdString(user_row(u));
        QCOMPARE(shown, rows);
    }
};

QTEST_GUILESS_MAIN(ProtocolTest)
#include "test_protocol.moc"
