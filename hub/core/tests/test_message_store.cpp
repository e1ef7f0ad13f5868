// What the relay keeps for desks that were away: ids in order across a
// restart, what a returning desk is owed, sealed private texts, and the bounds.

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include "hub/core/message_store.h"
#include "identity/key.h"
#include "identity/seal.h"

namespace {

// Runs the message store against a real SQLite file and checks ids, catch-up queries, sealed texts
// and limits. Messages are built with id 0 and appended as a batch, which writes the assigned ids
// back into the vector; later queries use those ids as the point a desk has already seen. Times
// are plain millisecond values chosen by the test, so ages can be tested without waiting. Each
// test begins with an empty database, and a restart is played by destroying one store and opening
// another on the same path.
constexpr std::int64_t day = 24LL * 3600 * 1000;

// A public message: the recipient stays empty and the private flag is false.
hub::StoredMessage said(std::int64_t at, std::string sender, std::string text) {
    return {0, at, false, std::move(sender), {}, std::move(text)};
}
// A private message. The recipient is given in the lower-case form that the queries use, and the
// text is meant to be sealed before it gets here.
hub::StoredMessage told(std::int64_t at, std::string sender, std::string to, std::string sealed) {
    return {0, at, true, std::move(sender), std::move(to), std::move(sealed)};
}

}  // namespace

class TestMessageStore : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::string path;

    std::unique_ptr<hub::MessageStore> open(hub::StoreBounds bounds = {}) {
        std::string error;
        auto store = hub::MessageStore::open(path, error, bounds);
        if (!store) qWarning("%s", error.c_str());
        return store;
    }

private slots:
    // Qt Test calls this before every test and every data row. The new directory removes the old
    // database, so ids start again from 1.
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        path = (dir->path() + "/messages.sqlite").toStdString();
    }

    void messages_and_presences_survive_a_restart_in_order() {
        {
            auto store = open();
            QVERIFY(store);
            // The vector must be a named variable, because append changes its elements and the ids
            // are read from them afterwards.
            std::vector<hub::StoredMessage> round{said(1, "Marta", "buongiorno"), said(2, "Luca", "ciao")};
            QVERIFY(store->append(round));
            QVERIFY(round[0].id > 0 && round[1].id > round[0].id);
            store->set_presence({"marta", "Marta", 5, round[1].id, std::string(32, 'k')});
        }
        struct stat st {};
        QVERIFY(::stat(path.c_str(), &st) == 0);
        // The mask drops the file type bits. Only the owner may read or write the file, since it
        // holds the public texts in the clear.
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
        auto store = open();
        std::vector<hub::StoredMessage> next{said(3, "Anna", "eccomi")};
        QVERIFY(store->append(next));
        // Numbering continues from the file: 1 and 2 were given before the restart, so the next id
        // is 3.
        QCOMPARE(next[0].id, std::int64_t(3));
        QCOMPARE(store->last_id(), std::int64_t(3));
        auto marta = store->presence("marta");
        QVERIFY(marta);
        QCOMPARE(marta->last_id, std::int64_t(2));
        QCOMPARE(marta->sealing_public, std::string(32, 'k'));
        // Sending a message does not create a presence; only set_presence does.
        QVERIFY(!store->presence("luca"));
    }

    void a_returning_desk_is_owed_what_came_after_it_within_the_bounds() {
        auto store = open();
        std::vector<hub::StoredMessage> round;
        for (int i = 1; i <= 700; ++i) round.push_back(said(i * 1000, "Luca", "n" + std::to_string(i)));
        round.push_back(told(701'000, "Luca", "marta", "sealed-1"));
        round.push_back(told(702'000, "Luca", "anna", "sealed-2"));
        QVERIFY(store->append(round));

        auto owed = store->public_after(100, 0, hub::catch_up_public_count);
        // When more is owed than the limit allows, the oldest are left out, but the result still
        // runs from old to new: n201 to n700.
        QCOMPARE(owed.size(), std::size_t(500));  // the newest 500 of the 600 after id 100
        QCOMPARE(owed.front().text, std::string("n201"));
        QCOMPARE(owed.back().text, std::string("n700"));
        auto recent = store->public_after(0, 650'000, 1000);  // not before a time
        // The time limit is inclusive: n650 was sent at exactly 650,000, so n650 to n700 makes 51.
        // The two private messages are later still and must not be counted.
        QCOMPARE(recent.size(), std::size_t(51));
        QCOMPARE(recent.front().text, std::string("n650"));

        auto mine = store->private_for("marta", 0, hub::catch_up_private_count);
        QCOMPARE(mine.size(), std::size_t(1));
        QCOMPARE(mine[0].text, std::string("sealed-1"));
        // The id is an exclusive lower bound, so passing the last one received returns only newer
        // messages.
        QVERIFY(store->private_for("marta", mine[0].id, 10).empty());  // nothing twice
    }

    // Whoever reads the file reads the public texts the relay would show
    // anyone online, and no private one.
    void a_private_text_is_in_the_file_only_sealed() {
        auto key = identity::load_or_create_key((dir->path() + "/marta.seal").toStdString(),
                                                identity::KeyKind::sealing);
        const std::string secret = "il codice della porta è 4711";
        auto sealed = identity::seal(identity::sealing_public(key.key.get()), secret);
        QVERIFY(sealed);
        {
            auto store = open();
            std::vector<hub::StoredMessage> round{said(1, "Luca", "riunione alle tre"),
                                                  told(2, "Luca", "marta", *sealed)};
            QVERIFY(store->append(round));
            auto kept = store->private_for("marta", 0, 10);
            QCOMPARE(identity::open_sealed(key.key.get(), kept.at(0).text).value_or(""), secret);
        }
        QFile file(QString::fromStdString(path));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray bytes = file.readAll();
        // SQLite may still hold recent pages in the write-ahead log. It is searched too when
        // present, or a clear text there would go unnoticed.
        QFile wal(QString::fromStdString(path + "-wal"));
        if (wal.open(QIODevice::ReadOnly)) bytes += wal.readAll();
        // Finding the public text shows that the bytes read really contain the messages; without
        // it, the next check could pass on an empty file.
        QVERIFY(bytes.contains("riunione alle tre"));
        QVERIFY(!bytes.contains("4711"));
    }

    void bounds_data() {
        QTest::addColumn<int>("which");
        QTest::newRow("private messages for one name") << 0;
        QTest::newRow("days kept") << 1;
        QTest::newRow("the file's size") << 2;
        QTest::newRow("a text too long to keep") << 3;
    }
    void bounds() {
        QFETCH(int, which);
        hub::StoreBounds b;
        // All three limits are set for every row, so each case must stay within the ones it is not
        // about.
        b.max_private_per_name = 10;
        b.max_bytes = 200 * 100;
        b.max_text_bytes = 1000;
        auto store = open(b);
        std::vector<hub::StoredMessage> round;
        if (which == 0) {
            for (int i = 0; i < 15; ++i) round.push_back(told(i, "Luca", "marta", "s" + std::to_string(i)));
            round.push_back(told(20, "Luca", "anna", "other"));
            QVERIFY(store->append(round));
            auto kept = store->private_for("marta", 0, 100);
            QCOMPARE(kept.size(), std::size_t(10));
            // Of s0 to s14 the newest ten remain, s5 to s14. The limit already holds after append,
            // with no prune, and is counted per recipient.
            QCOMPARE(kept.front().text, std::string("s5"));  // the oldest went
            QCOMPARE(store->private_for("anna", 0, 100).size(), std::size_t(1));
        } else if (which == 1) {
            // Day 100 is far enough from zero that every age subtracted below still gives a
            // positive time.
            std::int64_t now = 100 * day;
            // Public and private messages have different lifetimes: 8 days is too old for a public
            // one, while a private one of 29 days is kept.
            round = {said(now - 8 * day, "a", "old public"), said(now - 6 * day, "a", "recent public"),
                     told(now - 31 * day, "a", "marta", "old private"), told(now - 29 * day, "a", "marta", "kept")};
            QVERIFY(store->append(round));
            store->set_presence({"gone", "Gone", now - 31 * day, 0, {}});
            store->set_presence({"here", "Here", now - day, 0, {}});
            // The count covers the two expired messages only; the presence that expires in the
            // same call is not included.
            QCOMPARE(store->prune(now), std::int64_t(2));
            QCOMPARE(store->public_after(0, 0, 10).size(), std::size_t(1));
            QCOMPARE(store->private_for("marta", 0, 10).at(0).text, std::string("kept"));
            QVERIFY(!store->presence("gone"));
            QCOMPARE(store->present_since(0).size(), std::size_t(1));
        } else if (which == 2) {
            // 500 texts of 100 bytes make 50,000 bytes against a limit of 20,000.
            for (int i = 0; i < 500; ++i) round.push_back(said(i, "Luca", std::string(100, 'x')));
            QVERIFY(store->append(round));
            // With the time at 0 no message is old enough to expire, so whatever is removed goes
            // because of size.
            QVERIFY(store->prune(0) > 0);
            auto left = store->public_after(0, 0, 1000);
            // Counting 150 bytes for each message, with one message of slack, at most 134 may
            // remain.
            QVERIFY(!left.empty() && left.size() * 150 <= std::size_t(b.max_bytes) + 150);
            QCOMPARE(left.back().id, round.back().id);  // the newest stay
        } else {
            round = {said(1, "Luca", std::string(1001, 'x')), said(2, "Luca", "short")};
            QVERIFY(store->append(round));
            // One byte over the limit of 1000 and the message is skipped: append still succeeds,
            // the id stays 0 to show it was not kept, and the short one after it is stored.
            QCOMPARE(round[0].id, std::int64_t(0));
            QVERIFY(round[1].id > 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestMessageStore)
#include "test_message_store.moc"
