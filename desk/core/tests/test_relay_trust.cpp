// Which relay key a desk trusts: the administrator's file over server.txt over
// the first relay joined; a different key refused; a typo in a file refusing
// everyone rather than trusting whoever answers; forgetting.

#include <QTemporaryDir>
#include <QTest>

#include <fstream>

#include "desk/core/relay_trust.h"

namespace {

// The three keys differ only in their first group of four digits, so a comparison that ignored the
// start of a fingerprint would take one for another.
const std::string real = "0011 2233 4455 6677 8899 AABB CCDD EEFF 0011 2233 4455 6677 8899 AABB CCDD EEFF";
const std::string rogue = "FFFF 2233 4455 6677 8899 AABB CCDD EEFF 0011 2233 4455 6677 8899 AABB CCDD EEFF";
const std::string other = "AAAA 2233 4455 6677 8899 AABB CCDD EEFF 0011 2233 4455 6677 8899 AABB CCDD EEFF";

// The temporary stream is closed at the end of the statement, so the text is in the file before a
// RelayTrust made afterwards reads it.
void write(const QString& path, const std::string& text) { std::ofstream(path.toStdString()) << text; }

}  // namespace

class TestRelayTrust : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    // Paths only: init() creates none of these files, so a test starts with no key from any
    // source.
    desk::TrustSources sources;

    QString at(const char* name) const { return dir->path() + "/" + name; }

private slots:
    // Qt Test runs this before each test and each data row. Replacing the directory removes the
    // old one, so a key kept by one row can't decide the next.
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        sources = {at("relay.txt").toStdString(), at("server.txt").toStdString(), at("settings.ini")};
    }

    void the_first_relay_is_trusted_and_no_other_after_it() {
        desk::RelayTrust trust(sources);
        QVERIFY(trust.trusted().origin == desk::TrustOrigin::none);
        // judge() stores as well as compares: the first call takes the key and answers new_key,
        // and the same key then answers trusted.
        QVERIFY(trust.judge(real) == desk::Verdict::new_key);
        QVERIFY(trust.judge(real) == desk::Verdict::trusted);
        QVERIFY(trust.judge(rogue) == desk::Verdict::refused);
        QVERIFY(trust.judge("") == desk::Verdict::refused);  // a relay that showed no key at all

        // The first object is still alive here, so the key must be readable from the sources as
        // soon as judge() has returned, not only once that object is destroyed.
        desk::RelayTrust next_start(sources);  // kept across restarts
        QVERIFY(next_start.trusted().origin == desk::TrustOrigin::first_use);
        QVERIFY(next_start.judge(rogue) == desk::Verdict::refused);
    }

    // In each row `other` has already been trusted on first use. The two accepted columns
    // therefore show whether a file overrides that stored key or leaves it in force.
    void files_decide_before_what_was_trusted_on_first_use_data() {
        QTest::addColumn<QString>("admin");
        QTest::addColumn<QString>("server_txt");
        QTest::addColumn<int>("origin");
        QTest::addColumn<bool>("real_accepted");
        QTest::addColumn<bool>("other_accepted");
        using O = desk::TrustOrigin;
        QTest::newRow("administrator's file") << QString::fromStdString("relay\n" + real) << "" << int(O::admin) << true
                                              << false;
        QTest::newRow("administrator's over server.txt")
            << QString::fromStdString("relay\n" + real) << QString::fromStdString("relay\n" + other) << int(O::admin)
            << true << false;
        QTest::newRow("server.txt's second line") << "" << QString::fromStdString("relay\n" + real)
                                                  << int(O::server_txt) << true << false;
        // An address without a key decides nothing about trust: the stored key stays in force, so
        // `other` is accepted and `real` refused.
        QTest::newRow("server.txt with an address only") << "" << "relay\n" << int(O::first_use) << false << true;
        // substr(1) drops one digit, leaving 63 of 64; the server.txt row below adds one, making
        // 65. The origin still names the faulty file, and even the stored `other` is refused, so
        // there is no falling back to a lower source.
        QTest::newRow("a typo in the administrator's file")
            << QString::fromStdString("relay\n" + real.substr(1)) << "" << int(O::admin) << false << false;
        QTest::newRow("a typo in server.txt") << "" << QString::fromStdString("relay\n" + real + "0")
                                              << int(O::server_txt) << false << false;
    }
    void files_decide_before_what_was_trusted_on_first_use() {
        QFETCH(QString, admin);
        QFETCH(QString, server_txt);
        QFETCH(int, origin);
        QFETCH(bool, real_accepted);
        QFETCH(bool, other_accepted);
        {
            // This object is gone before the files are written, so the one under test starts with
            // the stored key and the files both present.
            desk::RelayTrust first(sources);
            QVERIFY(first.judge(other) == desk::Verdict::new_key);  // trusted on first use earlier
        }
        // An empty column leaves the file absent rather than writing an empty one.
        if (!admin.isEmpty()) write(at("relay.txt"), admin.toStdString());
        if (!server_txt.isEmpty()) write(at("server.txt"), server_txt.toStdString());
        desk::RelayTrust trust(sources);
        desk::TrustedKey key = trust.trusted();
        QCOMPARE(int(key.origin), origin);
        // `real` is judged before `other`, so in the address-only row this also shows that a
        // refused key does not displace the stored one.
        QCOMPARE(trust.judge(real) != desk::Verdict::refused, real_accepted);
        QCOMPARE(trust.judge(other) != desk::Verdict::refused, other_accepted);
        // A problem is reported exactly when a source was chosen but gave no usable key. In the
        // typo rows the fingerprint is empty and the origin is set, so a problem is required; in
        // the others it must be empty.
        QCOMPARE(key.fingerprint.empty() && key.origin != desk::TrustOrigin::none, !key.problem.empty());
        if (origin == int(desk::TrustOrigin::admin)) QCOMPARE(key.address, std::string("relay"));
    }

    void forgetting_lets_the_next_relay_be_trusted() {
        desk::RelayTrust trust(sources);
        QVERIFY(trust.judge(real) == desk::Verdict::new_key);
        trust.remember_address("192.0.2.11:5000");
        QCOMPARE(trust.last_address().value_or(""), std::string("192.0.2.11:5000"));
        // Forgetting clears the address along with the key; the rogue key then counts as new,
        // where it would otherwise be refused.
        QVERIFY(trust.forget());
        QVERIFY(!trust.last_address());
        QVERIFY(trust.judge(rogue) == desk::Verdict::new_key);
    }

    void a_key_from_a_file_cannot_be_forgotten_here() {
        write(at("server.txt"), "relay\n" + real + "\n");
        desk::RelayTrust trust(sources);
        // forget() answers false when the key comes from a file, and that key goes on refusing
        // others.
        QVERIFY(!trust.forget());
        QVERIFY(trust.judge(rogue) == desk::Verdict::refused);
    }
};

QTEST_GUILESS_MAIN(TestRelayTrust)
#include "test_relay_trust.moc"
