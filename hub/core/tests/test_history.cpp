// The history: reads across its storage blocks, and a reader copying while
// sessions log (run under ThreadSanitizer in the TSan tree).
#include <QtTest>

#include <string>
#include <thread>

#include "hub/core/history.h"

namespace {

constexpr std::size_t block = hub::History::block_size;

void fill(hub::History& h, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) hub::append_history(h, {std::to_string(i), hub::MsgType::user});
}

bool entries_are(const std::vector<hub::HistoryEntry>& got, std::size_t first, std::size_t count) {
    if (got.size() != count) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (got[i].line != std::to_string(first + i)) return false;
    return true;
}

}  // namespace

class HistoryTest : public QObject {
    Q_OBJECT

private slots:
    void reads_across_blocks_data() {
        QTest::addColumn<qulonglong>("from");
        QTest::addColumn<qulonglong>("at_most");
        QTest::addColumn<qulonglong>("expected");
        const qulonglong total = 2 * block + 5;
        QTest::newRow("everything") << 0ull << qulonglong(SIZE_MAX) << total;
        QTest::newRow("last of a block and first of the next") << qulonglong(block - 1) << 2ull << 2ull;
        QTest::newRow("a whole block from its middle") << qulonglong(block / 2) << qulonglong(block) << qulonglong(block);
        QTest::newRow("the tail in the last block") << qulonglong(2 * block) << qulonglong(SIZE_MAX) << 5ull;
        QTest::newRow("more asked than left") << qulonglong(total - 3) << 10ull << 3ull;
        QTest::newRow("at the end") << total << qulonglong(SIZE_MAX) << 0ull;
        QTest::newRow("past the end") << total + 7 << 1ull << 0ull;
        QTest::newRow("none asked") << 3ull << 0ull << 0ull;
    }
    void reads_across_blocks() {
        QFETCH(qulonglong, from);
        QFETCH(qulonglong, at_most);
        QFETCH(qulonglong, expected);
        hub::History h;
        fill(h, 2 * block + 5);
        QCOMPARE(hub::history_size(h), 2 * block + 5);
        QVERIFY(entries_are(hub::history_since(h, from, at_most), from, expected));
    }

    void a_reader_copies_while_lines_are_logged() {
        hub::History h;
        const std::size_t total = 5 * block + 17;
        std::thread writer([&] { fill(h, total); });
        std::size_t seen = 0;
        bool in_order = true;
        while (seen < total && in_order) {
            auto got = hub::history_since(h, seen, 300);
            in_order = entries_are(got, seen, got.size());
            seen += got.size();
        }
        writer.join();
        QVERIFY(in_order);
        QCOMPARE(seen, total);
    }
};

QTEST_GUILESS_MAIN(HistoryTest)
#include "test_history.moc"
