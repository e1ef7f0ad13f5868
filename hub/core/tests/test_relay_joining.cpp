// The relay over real sockets. Joining: the handshake, names, aliases and the order of what a newcomer gets.
#include "relay_fixture.h"

using namespace relay_tests;

class JoiningTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { enter_the_lan(); }

    void lone_client_handshake_in_order() {
        Relay r;
        Lines hs;
        auto a = joined(1, "Anna", &hs);
        QCOMPARE(hs, (Lines{"YOU|Anna|" + ip(1), "USERS|Anna," + ip(1), "SISTEMA|Anna è entrato"}));
        QTRY_COMPARE(r.log().back(), "CONNESSO: Anna [" + ip(1) + "]");
        QTRY_VERIFY(r.events.user_redraws >= 1);
    }

    void unique_names_get_suffixes() {
        Relay r;
        Lines hs;
        auto a = joined(1, "Anna");
        auto b = joined(2, "Anna", &hs);
        QCOMPARE(hs.at(0), "YOU|Anna_1|" + ip(2));
        auto c = joined(3, "Anna", &hs);
        QCOMPARE(hs.at(0), "YOU|Anna_2|" + ip(3));
        QCOMPARE(hs.at(1), "USERS|Anna," + ip(1) + ";Anna_1," + ip(2) + ";Anna_2," + ip(3));
        a.close();
        QVERIFY(wait_for_line(b, "SISTEMA|Anna è uscito"));
        auto again = joined(1, "Anna", &hs);
        QCOMPARE(hs.at(0), "YOU|Anna|" + ip(1));
        auto lower = joined(4, "anna", &hs);
        QCOMPARE(hs.at(0), "YOU|anna|" + ip(4));
    }

    void empty_and_missing_names() {
        Relay r;
        Lines hs;
        auto a = joined(1, "   ", &hs);
        QCOMPARE(hs.at(0), "YOU||" + ip(1));
        auto b = joined(2, "", &hs);
        QCOMPARE(hs.at(0), "YOU|_1|" + ip(2));
        // A first message that is no join names the client by its address and port.
        ScriptClient c(3, lan::hub_ip(), "MSG|Anna|ciao");
        auto you = c.line();
        QVERIFY(you && you->starts_with("YOU|" + ip(3) + ":"));
        QVERIFY(you->ends_with("|" + ip(3)));
    }

    void one_session_per_address() {
        Relay r;
        auto a = joined(1, "Anna");
        ScriptClient again(1, lan::hub_ip(), "JOIN|Bis");
        QVERIFY(again.closed_by_peer());
        QVERIFY(a.send("MSG|Anna|ancora qui"));
        QVERIFY(wait_for_line(a, "MSG|Anna|ancora qui"));
        QCOMPARE(r.log().size(), std::size_t(4));  // start, address, join, message: nothing of the refused one
    }

    // Joins told close together go out in one batch a moment later; a
    // newcomer that speaks as soon as it has its name is still heard only
    // after its join, everywhere.
    void a_newcomer_is_heard_after_its_join() {
        Relay r;
        auto a = joined(1, "Anna");
        ScriptClient m(2, lan::hub_ip(), "JOIN|Marta");
        QCOMPARE(m.line(), std::optional<std::string>("YOU|Marta|" + ip(2)));
        QVERIFY(m.send("MSG|Marta|eccomi"));
        QCOMPARE(m.lines(3), (Lines{"USERS|Anna," + ip(1) + ";Marta," + ip(2), "SISTEMA|Marta è entrato",
                                    "MSG|Marta|eccomi"}));
        QCOMPARE(a.lines(3), (Lines{"USERS|Anna," + ip(1) + ";Marta," + ip(2), "SISTEMA|Marta è entrato",
                                    "MSG|Marta|eccomi"}));
    }

    void a_client_that_closes_at_once_joins_and_leaves() {
        Relay r;
        auto m = joined(2, "Marta");
        {
            ScriptClient quiet(1, lan::hub_ip(), "");
        }
        auto seen = m.lines(4);
        QCOMPARE(seen.size(), std::size_t(4));
        QVERIFY(seen[0].starts_with("USERS|Marta," + ip(2) + ";" + ip(1) + ":"));
        QVERIFY(seen[1].ends_with(" è entrato"));
        QCOMPARE(seen[2], "USERS|Marta," + ip(2));
        QVERIFY(seen[3].ends_with(" è uscito"));
    }

    void aliases_apply_at_each_join() {
        Relay r;
        Lines hs;
        r.write_users_xml(QByteArray("<users><user><ip>") + ip(1).c_str() +
                          "</ip><username>Ufficio3</username><alias>Reception</alias></user></users>");
        auto a = joined(1, "Ufficio3", &hs);
        QCOMPARE(hs.at(0), "YOU|Reception|" + ip(1));
        a.close();
        QTRY_COMPARE(r.log().back(), "DISCONNESSO: Reception [" + ip(1) + "]");
        r.write_users_xml(QByteArray("<users><user><ip>") + ip(1).c_str() +
                          "</ip><username>Ufficio3</username><alias>Capo</alias></user></users>");
        auto b = joined(1, "Ufficio3", &hs);
        QCOMPARE(hs.at(0), "YOU|Capo|" + ip(1));
        auto c = joined(2, "Ufficio3", &hs);  // another address keeps its name
        QCOMPARE(hs.at(0), "YOU|Ufficio3|" + ip(2));
    }

    // Names must not break the user list or the sender's identity.
    void names_lose_separators_and_control_characters() {
        Relay r;
        Lines hs;
        auto a = joined(1, "Rossi, Anna|x;y\x01z", &hs);
        QCOMPARE(hs.at(0), "YOU|Rossi_ Anna_x_y_z|" + ip(1));
        QCOMPARE(hs.at(1), "USERS|Rossi_ Anna_x_y_z," + ip(1));
        r.write_users_xml(QByteArray("<u><user><ip>") + ip(2).c_str() +
                          "</ip><username>B</username><alias>Capo\nFinto|x</alias></user></u>");
        auto b = joined(2, "B", &hs);
        QCOMPARE(hs.at(0), "YOU|Capo_Finto_x|" + ip(2));
    }

    // A name long enough to push its address out of sight is cut before it is made unique.
    void long_names_are_cut() {
        Relay r;
        Lines hs;
        std::string long_name;
        for (int i = 0; i < 30; ++i) long_name += "è_x";  // 90 characters, 120 bytes
        std::string cut = QString::fromStdString(long_name).left(hub::max_name_chars).toStdString();
        auto a = joined(1, long_name, &hs);
        QCOMPARE(hs.at(0), "YOU|" + cut + "|" + ip(1));
        auto b = joined(2, long_name + "altro", &hs);
        QCOMPARE(hs.at(0), "YOU|" + cut + "_1|" + ip(2));
        QCOMPARE(hs.at(1), "USERS|" + cut + "," + ip(1) + ";" + cut + "_1," + ip(2));
    }

    // A private message to a name the moment it registers comes after that user's "YOU".
    void you_comes_before_anything_addressed_to_the_newcomer() {
        Relay r;
        Chatters chat;
        QVERIFY(chat.joined());
        auto a = joined(1, "Anna");
        std::atomic<bool> sending{true};
        std::thread pester([&] {
            for (long i = 0; sending; ++i) {
                if (!a.send("PMSG|Anna|Nuovo|" + std::to_string(i))) return;
                if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        for (int round = 0; round < 20; ++round) {
            ScriptClient n(2, lan::hub_ip(), "JOIN|Nuovo");
            auto first = n.line();
            QVERIFY2(first && first->starts_with("YOU|Nuovo|"), first.value_or("nothing").c_str());
            QVERIFY(n.line().has_value());  // something came after it
            n.close();
            QTRY_VERIFY(std::ranges::none_of(r.core.users(), [](auto& u) { return u.name == "Nuovo"; }));
        }
        sending = false;
        pester.join();
        QCOMPARE(QString::fromStdString(chat.finish()), QString());
    }
};

QTEST_GUILESS_MAIN(JoiningTest)
#include "test_relay_joining.moc"
