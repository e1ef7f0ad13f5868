// The alias lookup over users.xml files written by hand.
#include <QTest>

#include "hub/core/aliases.h"

namespace {

// Writes small users.xml documents to a temporary directory and checks which name the alias lookup
// returns for an address and a user name. A data row supplies the XML, the two search values and
// the expected name; the test body writes the file first, then calls the lookup on its path.
// Nearly every failure shows up as the user name coming back unchanged, so rows that expect this
// carry an alias that would appear if the match were too lenient.
QByteArray entry(const char* ip, const char* name, const char* alias) {
    return QByteArray("<user><ip>") + ip + "</ip><username>" + name + "</username><alias>" + alias + "</alias></user>";
}

}  // namespace

class AliasTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    std::string path() const { return dir.filePath("users.xml").toStdString(); }
    void write(const QByteArray& xml) {
        // The rows share one path, so truncation is needed: without it a shorter document would
        // keep the tail of the longer one before it.
        QFile f(dir.filePath("users.xml"));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(xml);
    }

private slots:
    void lookup_data() {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        const QByteArray one = QByteArray("<users>") + entry("192.168.1.20", "Ufficio3", "Reception") + "</users>";
        QTest::newRow("match") << one << "192.168.1.20" << "Ufficio3" << "Reception";
        QTest::newRow("other address") << one << "192.168.1.21" << "Ufficio3" << "Ufficio3";
        QTest::newRow("other name") << one << "192.168.1.20" << "Ufficio4" << "Ufficio4";
        QTest::newRow("case differs") << one << "192.168.1.20" << "ufficio3" << "ufficio3";
        QTest::newRow("leading zeros") << QByteArray("<u>") + entry("192.168.001.20", "A", "B") + "</u>"
                                       << "192.168.1.20" << "A" << "A";
        QTest::newRow("blank in ip") << QByteArray("<u>") + entry("192.168.1.20 ", "A", "B") + "</u>"
                                     << "192.168.1.20" << "A" << "A";
        QTest::newRow("blank in name") << QByteArray("<u>") + entry("1.1.1.1", " A", "B") + "</u>" << "1.1.1.1"
                                       << "A" << "A";
        // Blanks and the line break in an alias are part of the value, so the lookup must not trim
        // what it returns.
        QTest::newRow("alias kept exactly") << QByteArray("<u>") + entry("1.1.1.1", "A", "  Capo \n") + "</u>"
                                            << "1.1.1.1" << "A" << "  Capo \n";
        QTest::newRow("first match wins") << QByteArray("<u>") + entry("1.1.1.1", "A", "B") + entry("1.1.1.1", "A", "C") +
                                                 "</u>"
                                          << "1.1.1.1" << "A" << "B";
        // Entries are taken in document order, and one that lacks a child ends the lookup. The
        // complete match behind it is never used, so the name stays A.
        QTest::newRow("incomplete entry before")
            << QByteArray("<u><user><ip>9.9.9.9</ip><username>X</username></user>") + entry("1.1.1.1", "A", "B") +
                   "</u>"
            << "1.1.1.1" << "A" << "A";
        // Here the match comes first and has already settled the answer, so the broken entry
        // behind it does no harm.
        QTest::newRow("incomplete entry after")
            << QByteArray("<u>") + entry("1.1.1.1", "A", "B") + "<user><ip>9.9.9.9</ip></user></u>" << "1.1.1.1"
            << "A" << "B";
        // A default namespace puts every element into urn:x, and names in a namespace do not count
        // as the plain ones.
        QTest::newRow("namespace") << QByteArray("<u xmlns='urn:x'>") + entry("1.1.1.1", "A", "B") + "</u>"
                                   << "1.1.1.1" << "A" << "A";
        QTest::newRow("prefixed children") << QByteArray("<u xmlns:p='urn:x'><user><p:ip>1.1.1.1</p:ip><username>A</username>"
                                                         "<alias>B</alias></user></u>")
                                           << "1.1.1.1" << "A" << "A";
        // Entries are children of the root. A root that is itself called user is only the
        // container, even with all three fields inside.
        QTest::newRow("root named user is no entry") << QByteArray("<user><ip>1.1.1.1</ip><username>A</username>"
                                                                   "<alias>B</alias></user>")
                                                     << "1.1.1.1" << "A" << "A";
        QTest::newRow("user too deep") << QByteArray("<u><group>") + entry("1.1.1.1", "A", "B") + "</group></u>"
                                       << "1.1.1.1" << "A" << "A";
        // The nested ip is passed over and the direct child is used, so this entry still matches.
        QTest::newRow("child too deep") << QByteArray("<u><user><x><ip>1.1.1.1</ip></x><ip>1.1.1.1</ip><username>A"
                                                      "</username><alias>B</alias></user></u>")
                                        << "1.1.1.1" << "A" << "B";
        QTest::newRow("first child counts") << QByteArray("<u><user><ip>2.2.2.2</ip><ip>1.1.1.1</ip><username>A"
                                                          "</username><alias>B</alias></user></u>")
                                            << "1.1.1.1" << "A" << "A";
        // A field's value ends at its first child element: "1.1.<b/>1.1" reads as "1.1.", which is
        // what this row searches for.
        QTest::newRow("text before first child") << QByteArray("<u><user><ip>1.1.<b/>1.1</ip><username>A</username>"
                                                               "<alias>B</alias></user></u>")
                                                 << "1.1." << "A" << "B";
        QTest::newRow("entities resolved") << QByteArray("<u>") + entry("1.1.1.1", "A&amp;B", "&#67;apo") + "</u>"
                                           << "1.1.1.1" << "A&B" << "Capo";
        // An empty search name equals the empty field, yet the alias B must not come back.
        QTest::newRow("empty name matches nothing") << QByteArray("<u><user><ip>1.1.1.1</ip><username></username>"
                                                                  "<alias>B</alias></user></u>")
                                                    << "1.1.1.1" << "" << "";
        QTest::newRow("alias without text keeps name")
            << QByteArray("<u><user><ip>1.1.1.1</ip><username>A</username><alias/></user></u>") << "1.1.1.1" << "A"
            << "A";
        QTest::newRow("comments and attributes ignored")
            << QByteArray("<?xml version='1.0'?><!-- c --><u a='1'><?pi x?><user k='v'><ip>1.1.1.1</ip><!-- c -->"
                          "<username>A</username><alias>B</alias></user></u>")
            << "1.1.1.1" << "A" << "B";
        // The byte E0 is "à" in ISO-8859-1 and becomes C3 A0 in UTF-8, so the match works only if
        // the declared encoding is applied before comparing.
        QTest::newRow("declared encoding") << QByteArray("<?xml version='1.0' encoding='ISO-8859-1'?><u><user><ip>1.1.1.1"
                                                         "</ip><username>Citt\xE0</username><alias>Z</alias></user></u>")
                                           << "1.1.1.1" << QString::fromUtf8("Citt\xC3\xA0") << "Z";
        // The whole document must parse before any match counts. The entry is complete and comes
        // first, but the unclosed element after it voids the result.
        QTest::newRow("not well-formed after match") << QByteArray("<u>") + entry("1.1.1.1", "A", "B") + "<oops></u>"
                                                     << "1.1.1.1" << "A" << "A";
        // Each entity repeats the one before ten times, from 10 characters in a to 1,000,000 in f,
        // so the alias would grow to 4,000,000 characters. The lookup must give up and keep the
        // name.
        QTest::newRow("entity expansion bomb")
            << QByteArray("<?xml version='1.0'?><!DOCTYPE u [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;"
                          "&a;&a;&a;&a;'><!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'><!ENTITY d '&c;&c;&c;&c;&c;&c;&c;"
                          "&c;&c;&c;'><!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'><!ENTITY f '&e;&e;&e;&e;&e;&e;&e;"
                          "&e;&e;&e;'>]><u><user><ip>1.1.1.1</ip><username>A</username><alias>&f;&f;&f;&f;"
                          "</alias></user></u>")
            << "1.1.1.1" << "A" << "A";
    }
    void lookup() {
        QFETCH(QByteArray, xml);
        QFETCH(QString, ip);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        write(xml);
        QCOMPARE(QString::fromStdString(hub::get_alias(path(), ip.toStdString(), name.toStdString())), expected);
    }

    void missing_or_huge_file_keeps_the_name() {
        QCOMPARE(hub::get_alias(dir.filePath("none.xml").toStdString(), "1.1.1.1", "A"), std::string("A"));
        // The matching entry stands at the front and the document is well formed, so only the size
        // can make the lookup return A. The padding alone fills the limit and the tags push the
        // file past it.
        QByteArray big = QByteArray("<u>") + entry("1.1.1.1", "A", "B");
        big += "<pad>" + QByteArray(hub::alias_file_limit, 'x') + "</pad></u>";
        write(big);
        QElapsedTimer t;
        t.start();
        QCOMPARE(hub::get_alias(path(), "1.1.1.1", "A"), std::string("A"));
        // The time bound catches a lookup that gives the right answer only after working through
        // the oversized file.
        QVERIFY(t.elapsed() < 1000);
    }
};

QTEST_GUILESS_MAIN(AliasTest)
#include "test_aliases.moc"
