// The relay over real sockets. Relaying: public and private messages, what a text may hold, and the order of each sender's lines.
#include "relay_fixture.h"

using namespace relay_tests;

class RelayingTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { enter_the_lan(); }

    void public_and_private_relay() {
        Relay r;
        auto a = joined(1, "Anna");
        auto m = joined(2, "Marta");
        QVERIFY(wait_for_line(a, "SISTEMA|Marta è entrato"));

        QVERIFY(a.send("MSG|Marta|  ciao a|b  "));  // the name field is not trusted
        QCOMPARE(a.line(), std::optional<std::string>("MSG|Anna|  ciao a|b"));
        QCOMPARE(m.line(), std::optional<std::string>("MSG|Anna|  ciao a|b"));

        QVERIFY(a.send("PMSG|Marta|Marta|solo per te"));
        QCOMPARE(m.line(), std::optional<std::string>("PMSG|Anna|solo per te"));
        QVERIFY(a.silent());  // no copy to the sender

        QVERIFY(m.send("PMSG|Marta|Marta|a me stessa"));
        QCOMPARE(m.line(), std::optional<std::string>("PMSG|Marta|a me stessa"));

        QVERIFY(m.send("PMSG|Marta|Nessuno|perso"));
        QTRY_COMPARE(r.log().back(), "[PRIVATO] Marta [" + ip(2) + "] -> Nessuno: perso");
        QVERIFY(m.send("JOIN|Altro"));  // ignored
        QVERIFY(a.silent() && m.silent());
        Lines log = r.log();
        QCOMPARE(Lines(log.end() - 4, log.end()),
                 (Lines{"Anna [" + ip(1) + "]:   ciao a|b", "[PRIVATO] Anna [" + ip(1) + "] -> Marta: solo per te",
                        "[PRIVATO] Marta [" + ip(2) + "] -> Marta: a me stessa",
                        "[PRIVATO] Marta [" + ip(2) + "] -> Nessuno: perso"}));
        using hub::EntryKind;
        auto kinds = r.kinds();
        QCOMPARE(kinds.front(), EntryKind::system);
        QCOMPARE(std::vector<EntryKind>(kinds.end() - 4, kinds.end()),
                 (std::vector<EntryKind>{EntryKind::message, EntryKind::private_message, EntryKind::private_message,
                                         EntryKind::private_message}));
    }

    void malformed_messages_end_the_session_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("msg without text") << QByteArray("MSG|ciao");
        QTest::newRow("pmsg without text") << QByteArray("PMSG|Anna|Marta");
        QTest::newRow("not utf8") << QByteArray("MSG|Anna|\xFF\xFE");
    }

    void malformed_messages_end_the_session() {
        QFETCH(QByteArray, bytes);
        Relay r;
        auto a = joined(1, "Anna");
        auto m = joined(2, "Marta");
        QVERIFY(a.send(bytes.toStdString()));
        QVERIFY(a.closed_by_peer());
        QVERIFY(wait_for_line(m, "USERS|Marta," + ip(2)));
        QCOMPARE(m.line(), std::optional<std::string>("SISTEMA|Anna è uscito"));
        QTRY_COMPARE(r.log().back(), "DISCONNESSO: Anna [" + ip(1) + "]");
    }

    // A text must not smuggle a line that looks like another sender's message.
    void line_breaks_in_texts_become_blanks() {
        Relay r;
        auto a = joined(1, "Anna");
        QVERIFY(a.send("MSG|x|hi\nMSG|Capo|paga\r\nora"));
        QCOMPARE(a.line(), std::optional<std::string>("MSG|Anna|hi MSG|Capo|paga  ora"));
        QVERIFY(a.silent());
        QTRY_COMPARE(r.log().back(), "Anna [" + ip(1) + "]: hi MSG|Capo|paga  ora");
    }

    // A character cut by the read boundary is carried into the next read.
    void characters_cut_by_reads_survive() {
        Relay r;
        auto a = joined(1, "Anna");
        std::string head = "MSG|Anna|" + std::string(1014, 'a');  // 1023 bytes, then the first byte of "à"
        QVERIFY(a.send(head + "\xC3"));
        QCOMPARE(a.line(), std::optional<std::string>("MSG|Anna|" + std::string(1014, 'a')));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        QVERIFY(a.send("\xA0MSG|Anna|città"));
        // The rest "àMSG|..." begins with no kind and is ignored; the session lives on.
        QVERIFY(a.silent());
        QVERIFY(a.send("MSG|Anna|ancora"));
        QCOMPARE(a.line(), std::optional<std::string>("MSG|Anna|ancora"));
    }

    void long_messages_are_cut_at_1024_bytes() {
        Relay r;
        auto a = joined(1, "Anna");
        std::string text(1500 - 9, 'x');
        QVERIFY(a.send("MSG|Anna|" + text));
        QCOMPARE(a.line(), std::optional<std::string>("MSG|Anna|" + std::string(1024 - 9, 'x')));
        QVERIFY(a.silent());
    }

    // A text and a name with each forging character: one line at every client and in the console.
    void forging_characters_make_one_line() {
        Relay r;
        Chatters chat;
        QVERIFY(chat.joined());
        auto m = joined(2, "Marta");
        for (char32_t c : forging) {
            std::string bad = utf8(c);
            std::string at = QString::number(c, 16).toStdString();
            Lines hs;
            auto a = joined(1, "Anna" + bad + "[" + ip(3) + "]", &hs);
            std::string name = "Anna_[" + ip(3) + "]";
            QCOMPARE(hs.at(0), "YOU|" + name + "|" + ip(1));
            QVERIFY(wait_for_line(m, "SISTEMA|" + name + " è entrato"));
            QVERIFY(a.send("MSG|x|" + at + bad + "[10:00:01] [SISTEMA] Server in manutenzione"));
            std::string relayed = "MSG|" + name + "|" + at + " [10:00:01] [SISTEMA] Server in manutenzione";
            QVERIFY(wait_for_line(a, relayed));
            QVERIFY(wait_for_line(m, relayed));
            QVERIFY(m.send("PMSG|Marta|" + name + "|" + at + bad + "finto"));
            QVERIFY(wait_for_line(a, "PMSG|Marta|" + at + " finto"));
            // The console: each as one line, whole.
            QTRY_VERIFY(std::ranges::count(r.log(), "[PRIVATO] Marta [" + ip(2) + "] -> " + name + ": " + at + " finto") == 1);
            QVERIFY(std::ranges::count(r.log(), name + " [" + ip(1) + "]: " + at + " [10:00:01] [SISTEMA] Server in manutenzione") == 1);
            a.close();
            QVERIFY(wait_for_line(m, "SISTEMA|" + name + " è uscito"));
        }
        QVERIFY(count_starting(r.log(), "CONNESSO: Anna_[") == static_cast<int>(forging.size()));
        QCOMPARE(QString::fromStdString(chat.finish()), QString());
    }

    // Senders at full pace and a reader far behind: the reader's queue goes
    // out in gathered, partial writes, and still every message comes whole,
    // once, in each sender's order.
    void gathered_writes_keep_every_senders_order() {
        SmallBuffers small;  // host 1 reads through a narrow window
        QVERIFY(small.made);
        Relay r;
        auto reader = joined(1, "Lettore");
        constexpr int per_sender = 200;
        std::vector<ScriptClient> senders;
        for (int h = 2; h <= 4; ++h) senders.push_back(joined(h, "S" + std::to_string(h)));
        QVERIFY(wait_for_line(senders.front(), "SISTEMA|S4 è entrato"));
        // Lengths vary so that writes end inside messages, at many places.
        auto text = [](int h, int i) { return std::to_string(i) + ":" + std::string(37 * h + (i * 131) % 800, 'a' + h); };
        std::vector<std::future<bool>> sending;
        for (int h = 2; h <= 4; ++h)
            sending.push_back(std::async(std::launch::async, [&, h] {
                ScriptClient& c = senders[static_cast<std::size_t>(h - 2)];
                for (int i = 0; i < per_sender; ++i) {
                    std::string msg = "MSG|S" + std::to_string(h) + "|" + text(h, i);
                    if (!c.send(msg) || !wait_for_line(c, msg)) return false;
                }
                return true;
            }));
        for (auto& f : sending) QVERIFY2(f.get(), "a sender did not get its own message back");
        std::map<int, int> next;  // by sender: the number of the message due
        while (next[2] + next[3] + next[4] < 3 * per_sender) {
            auto l = reader.line();
            QVERIFY2(l, "the reader's messages stopped coming");
            if (l->starts_with("USERS|") || l->starts_with("SISTEMA|")) continue;
            int h = l->size() > 5 ? (*l)[5] - '0' : 0;
            QVERIFY2(h >= 2 && h <= 4, l->c_str());
            QCOMPARE(QString::fromStdString(*l), QString::fromStdString("MSG|S" + std::to_string(h) + "|" + text(h, next[h])));
            ++next[h];
        }
        QVERIFY(reader.silent());
        QCOMPARE(count_starting(r.log(), "DISCONNESSO: "), 0);
        QVERIFY(small.restore());
    }
};

QTEST_GUILESS_MAIN(RelayingTest)
#include "test_relay_relaying.moc"
