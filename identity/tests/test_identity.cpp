// The key file (made once, owner-only, never replaced), fingerprints as shown
// and as typed, and the certificate that carries a key.

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include <openssl/x509.h>

#include "identity/certificate.h"
#include "identity/fingerprint.h"
#include "identity/key.h"
#include "identity/relay_file.h"
#include "identity/seal.h"

namespace {

// Reads the bytes as they are, so two reads compare byte for byte. A file that cannot be opened
// gives an empty string and no error, so a caller must make it readable first.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of its statement, so the bytes are on file before the
// mode changes. Setting the mode afterwards also makes it exact, whatever the umask was.
void write_file(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// Keeps the nine permission bits and drops the file type. A file that is not there gives 0,
// because the struct starts zeroed.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

// The tests share one temporary folder, so each takes file names of its own: a name already used
// by another test would load that key instead of making a new one. The folder goes away with the
// object.
class TestIdentity : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    std::string path(const char* name) { return (dir.path() + "/" + name).toStdString(); }

private slots:
    void a_key_is_made_once_owner_only_and_kept() {
        std::string file = path("made.key");
        identity::KeyFile first = identity::load_or_create_key(file);
        QVERIFY2(first.key, first.problem.c_str());
        QVERIFY(first.created);
        QCOMPARE(mode_of(file), mode_t(0600));
        QVERIFY(read_file(file).find("PRIVATE KEY") != std::string::npos);

        // The second call finds the file and must load it. The keys are compared by fingerprint
        // because the two results hold separate key objects.
        identity::KeyFile again = identity::load_or_create_key(file);
        QVERIFY2(again.key, again.problem.c_str());
        QVERIFY(!again.created);
        QCOMPARE(identity::fingerprint(again.key.get()), identity::fingerprint(first.key.get()));
        QCOMPARE(QDir(dir.path()).entryList({"made.key*"}, QDir::Files), QStringList{"made.key"});  // no temporary file left
    }

    // Each row gives a file's content and its mode. The word "cut" is only a marker, which the
    // test swaps for half of a newly made key.
    void a_file_that_cannot_be_used_is_never_replaced_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("mode");
        QTest::newRow("cut short") << QByteArray("cut") << 0600;  // a real key, its second half gone
        QTest::newRow("empty") << QByteArray() << 0600;
        QTest::newRow("not a key at all") << QByteArray(40000, 'x') << 0600;
        QTest::newRow("unreadable") << QByteArray("whatever") << 0000;
    }
    // Whatever is wrong with the file, the result must hold no key, must not claim to have made
    // one, must name a problem, and must leave the bytes on disk alone.
    void a_file_that_cannot_be_used_is_never_replaced() {
        QFETCH(QByteArray, content);
        QFETCH(int, mode);
        if (mode == 0 && ::geteuid() == 0) QSKIP("root reads any file");
        // The rows share this name, so each begins by removing what may be left: the cut row needs
        // a key made afresh, not one loaded from an older file.
        std::string file = path("bad.key");
        ::unlink(file.c_str());
        if (content == "cut") {  // made here: no key text is kept in the tree
            QVERIFY(identity::load_or_create_key(file).key);
            std::string whole = read_file(file);
            // Content itself is replaced, so the comparison at the end is against the half key
            // that was written and not against the marker.
            content = QByteArray::fromStdString(whole.substr(0, whole.size() / 2));
            ::unlink(file.c_str());
        }
        write_file(file, content.toStdString(), static_cast<mode_t>(mode));
        identity::KeyFile got = identity::load_or_create_key(file);
        QVERIFY(!got.key);
        QVERIFY(!got.created);
        QVERIFY(!got.problem.empty());
        ::chmod(file.c_str(), 0600);
        // The mode had to be opened up before this read: for the row with mode 0000, read_file
        // would otherwise give an empty string and the content would look lost.
        QCOMPARE(read_file(file), content.toStdString());
    }

    // The key loads well while its mode is owner-only, so the wider mode alone is what makes the
    // second load fail.
    void a_key_others_can_read_is_refused() {
        std::string file = path("open.key");
        QVERIFY(identity::load_or_create_key(file).key);
        std::string before = read_file(file);
        ::chmod(file.c_str(), 0644);
        identity::KeyFile got = identity::load_or_create_key(file);
        QVERIFY(!got.key);
        // Ties the test to the wording of the problem text: a message about permissions that drops
        // this word fails here.
        QVERIFY(got.problem.find("permessi") != std::string::npos);
        QCOMPARE(read_file(file), before);
    }

    void a_missing_folder_is_a_problem_not_a_crash() {
        identity::KeyFile got = identity::load_or_create_key(path("no/such/folder.key"));
        QVERIFY(!got.key);
        QVERIFY(!got.problem.empty());
    }

    void fingerprints_are_sixteen_groups_and_differ_by_key() {
        identity::KeyFile a = identity::load_or_create_key(path("a.key"));
        identity::KeyFile b = identity::load_or_create_key(path("b.key"));
        std::string fa = identity::fingerprint(a.key.get());
        // 64 digits in 16 groups of four, with 15 single spaces between them: 79 characters.
        QCOMPARE(int(fa.size()), 16 * 4 + 15);
        for (std::size_t i = 0; i < fa.size(); ++i) {
            // A group and its space take five places, so the spaces stand at 4, 9, 14 and so on up
            // to 74.
            bool gap = i % 5 == 4;
            // A digit or an upper-case A to F passes. The cast is needed because isxdigit is
            // undefined for a negative char; islower is reached only after isxdigit has accepted
            // the character, so it needs none.
            QVERIFY2(gap ? fa[i] == ' ' : std::isxdigit(static_cast<unsigned char>(fa[i])) && !std::islower(fa[i]),
                     fa.c_str());
        }
        QVERIFY(fa != identity::fingerprint(b.key.get()));
        // A null key is allowed and gives an empty string, so a caller can show the result without
        // testing the key first.
        QCOMPARE(identity::fingerprint(nullptr), std::string());
    }

    void fingerprints_are_read_as_people_copy_them_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("valid");
        const QString hex = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
        QTest::newRow("bare, mixed case") << hex << true;
        QTest::newRow("groups") << "0011 2233 4455 6677 8899 AABB CCDD EEFF 0011 2233 4455 6677 8899 AABB CCDD EEFF"
                                << true;
        QTest::newRow("colons and tabs") << "00:11:22:33\t44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:"
                                            "88:99:AA:BB:CC:DD:EE:FF"
                                         << true;
        // The bad rows sit right at the limit: 63 digits, then 65, then 64 characters of which the
        // last is not a digit.
        QTest::newRow("one digit short") << hex.left(63) << false;
        QTest::newRow("one digit more") << hex + "0" << false;
        QTest::newRow("not hexadecimal") << hex.left(63) + "g" << false;
        // Spaces, tabs and colons may separate digits, but a line feed may not, even when the 64
        // digits around it are right.
        QTest::newRow("a line feed inside") << hex.left(32) + "\n" + hex.mid(32) << false;
        QTest::newRow("empty") << QString() << false;
    }
    // The valid rows spell the same 64 digits, so they share one expected result: upper case, in
    // groups of four. This pins the normal form as well as the acceptance.
    void fingerprints_are_read_as_people_copy_them() {
        QFETCH(QString, typed);
        QFETCH(bool, valid);
        auto got = identity::parse_fingerprint(typed.toStdString());
        QCOMPARE(got.has_value(), valid);
        if (valid)
            QCOMPARE(*got,
                     std::string("0011 2233 4455 6677 8899 AABB CCDD EEFF 0011 2233 4455 6677 8899 AABB CCDD EEFF"));
    }

    void a_shown_fingerprint_reads_back_as_itself() {
        identity::KeyFile a = identity::load_or_create_key(path("c.key"));
        std::string shown = identity::fingerprint(a.key.get());
        // If parsing fails, the empty default differs from the shown text, so the test reports a
        // mismatch instead of reading an empty optional.
        QCOMPARE(identity::parse_fingerprint(shown).value_or(""), shown);
    }

    void the_certificate_carries_the_key_and_is_signed_by_it() {
        identity::KeyFile a = identity::load_or_create_key(path("d.key"));
        identity::Certificate cert = identity::self_signed_certificate(a.key.get());
        QVERIFY(cert);
        // X509_get0_pubkey lends the certificate's own key, so the pointer must not be freed and
        // lives only as long as cert.
        QCOMPARE(identity::fingerprint(X509_get0_pubkey(cert.get())), identity::fingerprint(a.key.get()));
        // Compared with 1 and not taken as true or false, because X509_verify returns a negative
        // number on an error, which would count as true.
        QCOMPARE(X509_verify(cert.get(), a.key.get()), 1);
        QVERIFY(!identity::self_signed_certificate(nullptr));
    }

    void relay_files_give_an_address_and_a_fingerprint_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("fingerprint");  // "" none, "!" a bad one
        const QByteArray fp = "0011 2233 4455 6677 8899 AABB CCDD EEFF 0011 2233 4455 6677 8899 AABB CCDD EEFF";
        QTest::newRow("address only") << QByteArray("192.0.2.5\n") << "192.0.2.5" << "";
        QTest::newRow("both, blanks around") << " 192.0.2.5:5000 \n  " + fp + "  \n" << "192.0.2.5:5000" << QString(fp);
        // The mark at the start and the carriage returns must not end up in the address or the
        // digits, and lower-case digits come back in upper case.
        QTest::newRow("Windows line ends, byte-order mark") << "\xEF\xBB\xBFrelay\r\n" + fp.toLower() + "\r\n"
                                                            << "relay" << QString(fp);
        // A blank second line means no fingerprint. The third line is not searched for one, nor is
        // it reported as bad.
        QTest::newRow("blank second line") << QByteArray("relay\n\nwhatever") << "relay" << "";
        // Dropping the last of the 79 characters leaves 63 digits. The address must still be
        // given, so that a typo spoils only the fingerprint.
        QTest::newRow("a typo in the fingerprint") << "relay\n" + fp.left(78) << "relay" << "!";
        QTest::newRow("fingerprint, no address") << "\n" + fp << "" << QString(fp);
        QTest::newRow("empty") << QByteArray() << "" << "";
        // The second line begins 5006 bytes in, past what is read. The good fingerprint there
        // counts as absent, not as bad, and the long run of blanks is trimmed off the address.
        QTest::newRow("second line past the bound") << "relay" + QByteArray(5000, ' ') + "\n" + fp << "relay" << "";
    }
    void relay_files_give_an_address_and_a_fingerprint() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, address);
        QFETCH(QString, fingerprint);
        identity::RelayFile got = identity::read_relay_file(std::string_view(bytes.constData(), bytes.size()));
        QCOMPARE(QString::fromStdString(got.address), address);
        QCOMPARE(got.bad_fingerprint, fingerprint == "!");
        // A bad fingerprint must set the flag and also leave the value empty, so the "!" row
        // expects an empty string here.
        QCOMPARE(QString::fromStdString(got.fingerprint.value_or("")), fingerprint == "!" ? QString() : fingerprint);
    }

    void a_sealing_key_is_its_own_kind() {
        identity::KeyFile seal_key = identity::load_or_create_key(path("seal.key"), identity::KeyKind::sealing);
        QVERIFY2(seal_key.key, seal_key.problem.c_str());
        QCOMPARE(identity::sealing_public(seal_key.key.get()).size(), std::size_t(32));
        QVERIFY(identity::load_or_create_key(path("seal.key"), identity::KeyKind::sealing).key);
        // A key file of the other kind is not taken for this one (nor replaced).
        QVERIFY(!identity::load_or_create_key(path("seal.key"), identity::KeyKind::signing).key);
        // Loading once more as a sealing key shows that the refused signing load did not overwrite
        // the file.
        QVERIFY(identity::load_or_create_key(path("seal.key"), identity::KeyKind::sealing).key);
    }

    // Only the desk the text was sealed to opens it; a changed byte anywhere,
    // or another desk's key, opens nothing.
    void a_sealed_text_opens_only_with_its_key_and_unchanged() {
        identity::Key marta = identity::load_or_create_key(path("marta.seal"), identity::KeyKind::sealing).key;
        identity::Key luca = identity::load_or_create_key(path("luca.seal"), identity::KeyKind::sealing).key;
        const std::string text = "ci vediamo alle 15 in sala riunioni \xE2\x82\xAC";
        auto sealed = identity::seal(identity::sealing_public(marta.get()), text);
        QVERIFY(sealed);
        QVERIFY(sealed->find("sala riunioni") == std::string::npos);
        // The default text makes a failure to open show up as a plain mismatch in the test's
        // output.
        QCOMPARE(identity::open_sealed(marta.get(), *sealed).value_or("<nothing>"), text);
        QVERIFY(!identity::open_sealed(luca.get(), *sealed));
        // Tries the first and last bytes and some between. Flipping the lowest bit with ^ 1
        // changes the byte whatever its value, so no round can pass an unchanged text by chance.
        for (std::size_t at : {std::size_t(0), std::size_t(5), std::size_t(40), sealed->size() / 2, sealed->size() - 1}) {
            std::string changed = *sealed;
            changed[at] = static_cast<char>(changed[at] ^ 1);
            QVERIFY2(!identity::open_sealed(marta.get(), changed), std::to_string(at).c_str());
        }
        QVERIFY(!identity::open_sealed(marta.get(), sealed->substr(0, sealed->size() - 1)));
        // Input too short to hold anything must give nothing, just like a tampered one.
        QVERIFY(!identity::open_sealed(marta.get(), ""));
        auto again = identity::seal(identity::sealing_public(marta.get()), text);
        QVERIFY(again && *again != *sealed);  // a fresh key and nonce each time
        // An empty text is a valid message: it must open to an empty string, and the default "x"
        // tells that apart from nothing.
        QCOMPARE(identity::open_sealed(marta.get(), *identity::seal(identity::sealing_public(marta.get()), "")).value_or("x"),
                 std::string());
        // Nine bytes cannot be a public key, which has 32, so sealing gives nothing.
        QVERIFY(!identity::seal("too short", text));
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestIdentity)
#include "test_identity.moc"
