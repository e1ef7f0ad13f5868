// The relay's settings: each key's default, its good and bad values, keys it
// does not know, and the file's own form.

#include <QTest>

#include "hub/core/config.h"

// Feeds settings text straight to the parser, with no file involved, and checks the resulting
// configuration together with its lists of errors and warnings. The second argument is the source
// name, which the messages quote along with a line number. A bad value is an error and an unknown
// key only a warning, and one bad line does not stop the others from being taken. Text that fails
// as a whole leaves the defaults in place.
class TestConfig : public QObject {
    Q_OBJECT

private slots:
    void no_file_is_todays_relay() {
        hub::ConfigRead read = hub::read_config("", "vuoto");
        QVERIFY(read.errors.empty() && read.warnings.empty());
        const hub::RelayConfig& c = read.config;
        QCOMPARE(c.port, std::uint16_t(5000));
        QCOMPARE(c.listen_address, std::string("0.0.0.0"));
        QVERIFY(c.beacon);
        QCOMPARE(c.beacon_interval.count(), 300);
        QVERIFY(c.plain_clients);
        // No value is set by default, which is distinct from a bound of zero lines.
        QVERIFY(!c.history_lines);
    }

    void values_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("read");  // what the relay takes it for; "" refused
        QTest::newRow("port") << "port" << "5050" << "5050";
        QTest::newRow("port, blanks") << "port" << "  6000 " << "6000";
        QTest::newRow("port 0") << "port" << "0" << "";
        // 65536 is one past the largest 16-bit number and would wrap to 0 if it were narrowed
        // before the range check.
        QTest::newRow("port too high") << "port" << "65536" << "";
        QTest::newRow("port negative") << "port" << "-1" << "";
        // The whole value must be a number; reading just the leading digits would accept this as
        // 5000.
        QTest::newRow("port not a number") << "port" << "5000a" << "";
        QTest::newRow("port empty") << "port" << "" << "";
        QTest::newRow("address") << "listen_address" << "192.0.2.1" << "192.0.2.1";
        QTest::newRow("address, every network") << "listen_address" << "0.0.0.0" << "0.0.0.0";
        // Only numeric addresses are taken. A host name is refused, not resolved.
        QTest::newRow("address, a name") << "listen_address" << "relay.local" << "";
        QTest::newRow("address, out of range") << "listen_address" << "192.0.2.256" << "";
        QTest::newRow("beacon off") << "beacon" << "off" << "false";
        QTest::newRow("beacon OFF") << "beacon" << "OFF" << "false";
        QTest::newRow("beacon on") << "beacon" << "on" << "true";
        QTest::newRow("beacon maybe") << "beacon" << "maybe" << "";
        QTest::newRow("interval") << "beacon_interval_ms" << "1000" << "1000";
        QTest::newRow("interval too short") << "beacon_interval_ms" << "99" << "";
        QTest::newRow("interval too long") << "beacon_interval_ms" << "60001" << "";
        QTest::newRow("plain refused") << "plain_clients" << "refuse" << "false";
        QTest::newRow("plain served") << "plain_clients" << "serve" << "true";
        // Only the exact word counts, so a near miss is reported and the relay does not silently
        // keep serving plain clients.
        QTest::newRow("plain, a typo") << "plain_clients" << "refused" << "";
        QTest::newRow("history") << "history_lines" << "5000" << "5000";
        QTest::newRow("history too small") << "history_lines" << "99" << "";
        QTest::newRow("history too large") << "history_lines" << "10000001" << "";
    }
    void values() {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, read);
        hub::ConfigRead r = hub::read_config((key + " = " + value + "\n").toStdString(), "quorvo-hub.conf");
        QVERIFY(r.warnings.empty());
        if (read.isEmpty()) {
            QCOMPARE(int(r.errors.size()), 1);
            // Only the start is compared: source, line number and key must be right, while the
            // rest of the message may vary.
            QVERIFY2(QString::fromStdString(r.errors[0]).startsWith("quorvo-hub.conf, riga 1: valore non valido per " + key),
                     r.errors[0].c_str());
            return;
        }
        QVERIFY2(r.errors.empty(), r.errors.empty() ? "" : r.errors[0].c_str());
        const hub::RelayConfig& c = r.config;
        // Turns the typed field back into text so that one column can describe every key. A
        // history bound that was not stored becomes "0", which matches no row.
        QString got = key == "port"                 ? QString::number(c.port)
                      : key == "listen_address"     ? QString::fromStdString(c.listen_address)
                      : key == "beacon"             ? QString(c.beacon ? "true" : "false")
                      : key == "beacon_interval_ms" ? QString::number(c.beacon_interval.count())
                      : key == "plain_clients"      ? QString(c.plain_clients ? "true" : "false")
                                                    : QString::number(c.history_lines.value_or(0));
        QCOMPARE(got, read);
    }

    void the_files_form() {
        hub::ConfigRead r = hub::read_config("# the office's relay\r\n"
                                             "; another comment\n"
                                             "\n"
                                             "[relay]\n"
                                             "port=5050\r\n"
                                             "colour = blue\n"
                                             "beacon off\n"
                                             "[other]\n"
                                             "  plain_clients   =   refuse  ",
                                             "f");
        QCOMPARE(r.config.port, std::uint16_t(5050));
        // This key follows the unknown section and is still taken, so a bad header does not
        // discard what comes after it.
        QVERIFY(!r.config.plain_clients);
        QCOMPARE(int(r.warnings.size()), 1);
        QCOMPARE(r.warnings[0], std::string("f, riga 6: chiave sconosciuta, ignorata: \"colour\""));
        QCOMPARE(int(r.errors.size()), 2);
        QCOMPARE(r.errors[0], std::string("f, riga 7: manca \"=\": \"beacon off\""));
        QCOMPARE(r.errors[1], std::string("f, riga 8: sezione sconosciuta \"[other]\""));
    }

    void files_that_are_not_settings_are_refused_whole() {
        // A single long comment would be valid at a permitted size, so the one error can come only
        // from the length.
        QCOMPARE(int(hub::read_config(std::string(hub::max_config_bytes + 1, '#'), "f").errors.size()), 1);
        // C3 opens a two-byte UTF-8 sequence and 28 cannot continue it. The bad bytes sit in a
        // comment after a good line, yet the port stays at 5000.
        hub::ConfigRead r = hub::read_config("port = 5050\n# \xC3\x28\n", "f");
        QCOMPARE(int(r.errors.size()), 1);
        QCOMPARE(r.config.port, std::uint16_t(5000));  // nothing of it taken
    }
};

QTEST_GUILESS_MAIN(TestConfig)
#include "test_config.moc"
