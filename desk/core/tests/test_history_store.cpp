// The desk's record of its chat view: what a restart shows, the bounds, and
// lines added from several threads while the writer batches them.

#include <QTemporaryDir>
#include <QTest>

#include <thread>

#include <sys/stat.h>

#include "desk/core/history_store.h"

namespace {

// A failed stat gives 0, which cannot pass for the expected 0600; the mask drops the file type
// bits.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

}  // namespace

class TestHistoryStore : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::string path;

    // Opens the same path each time, so a second call within a test plays the part of a restarted
    // desk. On failure it logs the reason and returns null.
    std::unique_ptr<desk::HistoryStore> open() {
        std::string error;
        auto store = desk::HistoryStore::open(path, error);
        if (!store) qWarning("%s", error.c_str());
        return store;
    }

private slots:
    // Qt Test runs this before every test function, so each one starts with no database.
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        path = (dir->path() + "/history.sqlite").toStdString();
    }

    void a_restart_shows_the_last_lines_as_they_were() {
        {
            // The inner scope destroys this store before the file is opened again, so the lines
            // below must come from disk.
            auto store = open();
            QVERIFY(store);
            std::vector<desk::ShownLine> lines;
            for (int i = 0; i < 1500; ++i)
                lines.push_back({1000 + i, i % 3, "[12:00:00] riga " + std::to_string(i) + " \xE2\x82\xAC"});
            QVERIFY(store->append(lines));
        }
        QCOMPARE(mode_of(path), mode_t(0600));
        auto store = open();
        QVERIFY(store);
        auto last = store->last(desk::lines_shown_at_start);
        QCOMPARE(last.size(), std::size_t(1000));
        QCOMPARE(last.front().text, std::string("[12:00:00] riga 500 \xE2\x82\xAC"));
        QCOMPARE(last.back().text, std::string("[12:00:00] riga 1499 \xE2\x82\xAC"));
        QCOMPARE(last.back().kind, 1499 % 3);
        QCOMPARE(last.back().shown_at_ms, std::int64_t(2499));
    }

    void a_line_past_the_bound_is_cut_at_a_character_and_marked() {
        auto store = open();
        std::string long_line(desk::max_stored_line_bytes, 'x');
        // The mark " [...]" takes 6 bytes, leaving room for the bound minus 6. This character
        // covers offsets bound-8 to bound-6, so a plain byte cut would keep two of its three
        // bytes.
        long_line.replace(desk::max_stored_line_bytes - 8, 3, "\xE2\x82\xAC");  // a character across the cut
        long_line += "tail";
        QVERIFY(store->append({{1, 0, long_line}}));
        std::string got = store->last(1).at(0).text;
        QVERIFY(got.size() <= desk::max_stored_line_bytes);
        QVERIFY(got.ends_with(" [...]"));
        QVERIFY(got.find('\xE2') == std::string::npos);  // the cut character went whole
    }

    void old_lines_and_lines_past_the_size_go_first() {
        auto store = open();
        std::vector<desk::ShownLine> lines;
        for (int i = 0; i < 1000; ++i) lines.push_back({i, 0, std::string(100, 'a')});
        QVERIFY(store->append(lines));
        // The limit is exclusive: times 0 to 299 go and 300 stays.
        QCOMPARE(store->prune(300), std::int64_t(300));  // shown before 300
        QCOMPARE(store->count(), std::int64_t(700));
        // No line is older than 0, so only size can remove any here: 700 lines hold 70,000 bytes
        // of text against a limit of 13,200.
        store->prune(0, 100 * 132);  // room for about a hundred lines
        QVERIFY(store->count() <= 100);
        QVERIFY(store->count() > 0);
        QCOMPARE(store->last(1).at(0).shown_at_ms, std::int64_t(999));  // the newest stay
    }

    void lines_from_several_threads_are_all_written_in_each_threads_order() {
        {
            // The writer takes ownership of the store.
            desk::HistoryWriter writer(open());
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t)
                threads.emplace_back([&writer, t] {
                    // The thread number travels as the line's kind, so the reader can tell the
                    // four sequences apart.
                    for (int i = 0; i < 500; ++i) writer.add({i, t, std::to_string(t) + ":" + std::to_string(i)});
                });
            // The threads hold a reference to writer, so they must finish before it is destroyed.
            for (auto& th : threads) th.join();
        }  // the writer's end writes what waits
        auto store = open();
        auto all = store->last(10'000);
        QCOMPARE(all.size(), std::size_t(2000));
        // Holds the next number expected from each thread. Lines of different threads may
        // interleave freely, but a gap, repeat or swap within one thread fails the comparison.
        std::vector<int> next(4, 0);
        for (const auto& line : all) {
            QCOMPARE(line.text, std::to_string(line.kind) + ":" + std::to_string(next[line.kind]));
            ++next[line.kind];
        }
    }

    void a_file_that_cannot_be_opened_is_an_error_not_a_crash() {
        std::string error;
        QVERIFY(!desk::HistoryStore::open((dir->path() + "/no/such/folder/h.sqlite").toStdString(), error));
        QVERIFY(!error.empty());
        // With a null store, both add() and the writer's destructor have to cope without a
        // database.
        desk::HistoryWriter writer(nullptr);  // the desk goes on without a record
        writer.add({1, 0, "x"});
    }
};

QTEST_GUILESS_MAIN(TestHistoryStore)
#include "test_history_store.moc"
