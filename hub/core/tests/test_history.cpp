// The history: reads across its storage blocks, the oldest lines dropped past
// its bound, and a reader copying while sessions log and old blocks go (run
// under ThreadSanitizer in the TSan tree).
#include <QTest>

#include <string>
#include <thread>

#include "hub/core/history.h"

namespace {

constexpr std::size_t block = hub::History::block_size;

void fill(hub::History& h, std::size_t n, std::size_t from = 0) {
    for (std::size_t i = from; i < from + n; ++i) h.append(hub::system_entry(std::to_string(i)));
}

bool entries_are(const std::vector<hub::HistoryEntry>& got, std::size_t first, std::size_t count) {
    if (got.size() != count) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (got[i].text() != std::to_string(first + i)) return false;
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
        QCOMPARE(h.bounds().end, 2 * block + 5);
        QVERIFY(entries_are(h.since(from, at_most), from, expected));
    }

    // Exactly the newest `keep` lines stay, whatever the block they sit in;
    // a read that starts among the dropped ones starts at the oldest kept.
    void keeps_the_newest_lines_data() {
        QTest::addColumn<qulonglong>("keep");
        QTest::addColumn<qulonglong>("logged");
        QTest::newRow("under the bound") << qulonglong(3 * block) << qulonglong(2 * block + 7);
        QTest::newRow("exactly the bound") << qulonglong(3 * block) << qulonglong(3 * block);
        QTest::newRow("one over") << qulonglong(3 * block) << qulonglong(3 * block + 1);
        QTest::newRow("bound inside a block, many over") << qulonglong(2 * block + 100) << qulonglong(9 * block + 3);
        QTest::newRow("bound smaller than a block") << 10ull << qulonglong(block + 1);
    }
    void keeps_the_newest_lines() {
        QFETCH(qulonglong, keep);
        QFETCH(qulonglong, logged);
        hub::History h(keep);
        fill(h, logged);
        const std::size_t first = logged > keep ? logged - keep : 0;
        auto bounds = h.bounds();
        QCOMPARE(bounds.first, first);
        QCOMPARE(bounds.end, std::size_t(logged));
        auto all = h.slice(0);
        QCOMPARE(all.first, first);
        QVERIFY(entries_are(all.entries, first, logged - first));
        // Only blocks that hold a kept line stay in memory.
        QCOMPARE(h.blocks_held(), (logged + block - 1) / block - first / block);
    }

    // The fields share one string: each comes back whole, empty ones too.
    void an_entry_gives_back_its_fields() {
        hub::HistoryEntry e({.kind = hub::EntryKind::private_message,
                             .time = "10:15:40",
                             .sender = "A",
                             .address = "192.0.2.11",
                             .target = "",
                             .text = "password: x"});
        QCOMPARE(e.kind(), hub::EntryKind::private_message);
        QCOMPARE(e.time(), std::string_view("10:15:40"));
        QCOMPARE(e.sender(), std::string_view("A"));
        QCOMPARE(e.address(), std::string_view("192.0.2.11"));
        QCOMPARE(e.target(), std::string_view(""));
        QCOMPARE(e.text(), std::string_view("password: x"));
        QCOMPARE(hub::line_head(e), std::string("10:15:40 - [PRIVATO] A [192.0.2.11] -> : "));
        QCOMPARE(hub::plain_line(hub::HistoryEntry{}), std::string());
        // Fields before the text that no name or address could fill are cut; the text is whole.
        const std::string huge(70'000, 'n'), text(70'000, 't');
        hub::HistoryEntry big({.kind = hub::EntryKind::private_message, .sender = huge, .target = huge, .text = text});
        QCOMPARE(big.sender().size(), std::size_t(65'535));
        QVERIFY(big.target().empty());
        QCOMPARE(big.text(), std::string_view(text));
    }

    // The writer drops blocks while the reader copies them.
    void a_reader_copies_while_lines_are_logged_and_dropped() {
        hub::History h(2 * block);
        const std::size_t total = 12 * block + 17;
        std::thread writer([&] { fill(h, total); });
        std::size_t seen = 0;
        bool in_order = true;
        while (seen < total && in_order) {
            auto got = h.slice(seen, 300);
            in_order = got.first >= seen && entries_are(got.entries, got.first, got.entries.size());
            seen = got.first + got.entries.size();
        }
        writer.join();
        QVERIFY(in_order);
        QCOMPARE(seen, total);
        QCOMPARE(h.bounds().first, total - 2 * block);
    }
};

QTEST_GUILESS_MAIN(HistoryTest)
#include "test_history.moc"
