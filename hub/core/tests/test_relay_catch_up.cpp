// A desk coming back: what it is owed and in what order, nothing twice, its
// private messages opened only with its key; who is listed as away; a
// private message to someone away kept sealed, or not kept at all.

#include <QTemporaryDir>
#include <QTest>

#include "hub/core/catch_up.h"
#include "identity/key.h"
#include "identity/seal.h"
#include "protocol/catch_up.h"

namespace {

// Times are in milliseconds. The tests pass this fixed instant in as the present, so age limits
// never depend on the real clock.
constexpr std::int64_t hour = 3600LL * 1000, day = 24 * hour;
constexpr std::int64_t now = 1000 * day;

// Each line is copied so that its last character, the line ending, can be dropped before parsing.
// A line must not be empty, since pop_back on an empty string is undefined.
std::vector<proto::CatchUpLine> read_all(const std::vector<std::string>& lines) {
    std::vector<proto::CatchUpLine> out;
    for (std::string line : lines) {
        line.pop_back();
        out.push_back(proto::read_catch_up_line(line));
    }
    return out;
}

}  // namespace

class TestRelayCatchUp : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<hub::MessageStore> store;
    identity::Key marta_key;

private slots:
    // Qt Test runs this before each test function, so each starts from a new store, a new key and
    // one known desk, Marta, last seen two hours ago.
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        std::string error;
        store = hub::MessageStore::open((dir->path() + "/m.sqlite").toStdString(), error);
        QVERIFY2(store, error.c_str());
        marta_key =
            identity::load_or_create_key((dir->path() + "/marta.seal").toStdString(), identity::KeyKind::sealing).key;
        QVERIFY(marta_key);
        // The store gets only the public half of the key; opening a sealed text needs marta_key,
        // which stays in the test.
        store->set_presence({"marta", "Marta", now - 2 * hour, 0, identity::sealing_public(marta_key.get())});
    }

    void a_returning_desk_gets_what_came_after_it_in_order_once() {
        std::vector<hub::StoredMessage> round{{0, now - 3 * hour, false, "Luca", {}, "before she left"}};
        QVERIFY(store->append(round));
        // append writes the assigned ids back into the vector, replacing the 0. This id marks the
        // last message Marta already holds.
        std::int64_t she_had = round[0].id;
        // The sealed message is only returned here, not stored: it reaches the store with the
        // append below, and its place there sets its id.
        auto for_marta = hub::kept_for_absent(*store, "Luca", "marta", "solo per te", now - hour);
        auto for_anna = hub::kept_for_absent(*store, "Luca", "anna", "per Anna", now - hour);
        QVERIFY(for_marta);
        QVERIFY(!for_anna);  // Anna was never seen: nobody could open it
        std::vector<hub::StoredMessage> later{{0, now - 2 * hour, false, "Luca", {}, "while she was away"},
                                              *for_marta,
                                              {0, now - hour, false, "Bruno", {}, "and after"}};
        QVERIFY(store->append(later));

        auto lines = read_all(hub::catch_up_lines(*store, "marta", she_had, now));
        // Three messages owed, then the closing line that carries the counts.
        QCOMPARE(lines.size(), std::size_t(4));
        QCOMPARE(lines[0].earlier.text, std::string("while she was away"));
        QVERIFY(lines[1].earlier.is_private);
        // The text is still sealed when it goes out. A failure to open gives an empty string,
        // which fails the comparison.
        QCOMPARE(identity::open_sealed(marta_key.get(), lines[1].earlier.text).value_or(""), std::string("solo per te"));
        QCOMPARE(lines[1].earlier.sender, std::string("Luca"));
        QCOMPARE(lines[2].earlier.text, std::string("and after"));
        QVERIFY(lines[0].earlier.id < lines[1].earlier.id && lines[1].earlier.id < lines[2].earlier.id);
        QVERIFY(lines[3].kind == proto::CatchUpKind::earlier_end);
        QCOMPARE(lines[3].public_count, std::size_t(2));
        QCOMPARE(lines[3].private_count, std::size_t(1));

        // Coming back again with all of it: nothing twice.
        auto again = read_all(hub::catch_up_lines(*store, "marta", lines[2].earlier.id, now));
        QCOMPARE(again.size(), std::size_t(1));
        QCOMPARE(again[0].public_count + again[0].private_count, std::size_t(0));
    }

    void a_long_absence_is_owed_a_day_and_five_hundred_at_most() {
        std::vector<hub::StoredMessage> round;
        for (int i = 0; i < 100; ++i) round.push_back({0, now - 2 * day, false, "Luca", {}, "old"});
        for (int i = 0; i < 600; ++i) round.push_back({0, now - hour, false, "Luca", std::string(), std::to_string(i)});
        QVERIFY(store->append(round));
        // Starting from id 0, all 700 are candidates. The 100 two days old fall outside the day,
        // and of the 600 numbered 0 to 599 the newest 500 remain, so the first is 100. The last
        // message sits at size() - 2, before the closing line.
        auto lines = read_all(hub::catch_up_lines(*store, "marta", 0, now));
        QCOMPARE(lines.back().public_count, hub::catch_up_public_count);
        QCOMPARE(lines.front().earlier.text, std::string("100"));  // the newest 500 of the day
        QCOMPARE(lines[lines.size() - 2].earlier.text, std::string("599"));
    }

    void away_are_those_seen_lately_and_not_online() {
        store->set_presence({"luca", "Luca", now - day, 0, {}});
        store->set_presence({"anna", "Anna", now - 31 * day, 0, {}});
        store->set_presence({"bruno", "Bruno", now - hour, 0, {}});
        // Bruno is left out as online and Anna as unseen for 31 days; Luca, a day ago, and Marta
        // from init remain.
        std::string line = hub::away_line(*store, {"bruno"}, now);
        QCOMPARE(line, std::string("AWAY|Luca;Marta\n"));
    }

    void a_private_message_is_kept_only_for_an_owner_seen_lately_with_a_key() {
        QVERIFY(hub::kept_for_absent(*store, "Luca", "marta", "x", now));
        QVERIFY(!hub::kept_for_absent(*store, "Luca", "marta", "x", now + 31 * day));  // not seen for a month
        // Seen just now, so only the empty key can cause the refusal.
        store->set_presence({"anna", "Anna", now, 0, {}});                              // a desk with no sealing key
        QVERIFY(!hub::kept_for_absent(*store, "Luca", "anna", "x", now));
        QVERIFY(!hub::kept_for_absent(*store, "Luca", "nobody", "x", now));
    }
};

QTEST_GUILESS_MAIN(TestRelayCatchUp)
#include "test_relay_catch_up.moc"
