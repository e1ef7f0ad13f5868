// Names bound to desk keys: who gets a name, what survives a restart, what a
// damaged file does, and the file's reader.

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "hub/core/name_bindings.h"

namespace {

// Builds a fingerprint of 16 groups of four equal characters. The blank goes before each group but
// the first, so the result has 64 digits and 15 blanks, 79 characters in all.
std::string key(char c) {
    std::string fp;
    for (int i = 0; i < 16; ++i) fp += std::string(i ? " " : "") + std::string(4, c);
    return fp;
}
const std::string marta_laptop = key('A'), marta_desktop = key('B'), impostor = key('C');

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// QTest runs init() before each test function and before each data row, so no test sees bindings
// that another one saved.
class TestNameBindings : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::string path;

private slots:
    void init() {
        // Assigning the new directory deletes the previous one with its contents. names.txt does
        // not exist yet, so a test that writes nothing first calls load() on a missing file.
        dir = std::make_unique<QTemporaryDir>();
        path = (dir->path() + "/names.txt").toStdString();
    }

    void a_name_belongs_to_the_first_key_that_registers_it() {
        using hub::Claim;
        hub::NameBindings names(path);
        names.load();
        QVERIFY(names.binds_new());
        QVERIFY(names.claim("Marta", "") == Claim::free);  // plain: nothing to bind to
        QVERIFY(!names.is_bound("Marta"));
        QVERIFY(names.claim("Marta", marta_laptop) == Claim::bound_now);
        QVERIFY(names.claim("Marta", marta_laptop) == Claim::owner);
        QVERIFY(names.claim("Marta", impostor) == Claim::refused);
        QVERIFY(names.claim("MARTA", impostor) == Claim::refused);  // names are told apart as the relay does
        QVERIFY(names.claim("Marta", "") == Claim::refused);        // plain, on a bound name
        QVERIFY(names.claim("Bruno", impostor) == Claim::bound_now);
    }

    void bindings_survive_a_restart_in_an_owner_only_file() {
        {
            // The inner scope destroys this table before the second one loads, so what is checked
            // below can only have come from the file.
            hub::NameBindings names(path);
            names.load();
            names.claim("Marta", marta_laptop);
            names.claim("Luca Rossi", impostor);
            QVERIFY(names.dirty());
            std::string error;
            QVERIFY2(names.save(error), error.c_str());
            QVERIFY(!names.dirty());
        }
        struct stat st {};
        QVERIFY(::stat(path.c_str(), &st) == 0);
        // The mask drops the file type bits that st_mode also carries.
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
        hub::NameBindings again(path);
        again.load();
        QVERIFY(again.problems().empty());
        QVERIFY(again.claim("Marta", impostor) == hub::Claim::refused);
        QVERIFY(again.claim("luca rossi", impostor) == hub::Claim::owner);
    }

    void forgetting_frees_a_name() {
        hub::NameBindings names(path);
        names.load();
        names.claim("Marta", marta_laptop);
        // The name was bound as "Marta": forgetting ignores case too, and the second call returns
        // false because nothing is left to remove.
        QVERIFY(names.forget("marta"));
        QVERIFY(!names.forget("marta"));
        QVERIFY(names.claim("Marta", impostor) == hub::Claim::bound_now);
    }

    void keys_the_operator_gives_a_name() {
        hub::NameBindings names(path);
        names.load();
        std::vector<std::string> given{marta_laptop, marta_desktop};  // a laptop and a desktop
        // Keys passed in with the claim answer owner at once, not bound_now, and leave the table
        // unchanged, which is why dirty() stays false below.
        QVERIFY(names.claim("Marta", marta_desktop, given) == hub::Claim::owner);
        QVERIFY(names.claim("Marta", marta_laptop, given) == hub::Claim::owner);
        QVERIFY(names.claim("Marta", impostor, given) == hub::Claim::refused);
        QVERIFY(names.claim("Marta", "", given) == hub::Claim::refused);
        QVERIFY(!names.dirty());
    }

    // A damaged file: what can be read is still enforced, nothing new is
    // bound, and the file is left for the operator to mend.
    void a_damaged_file_binds_nothing_new_and_is_left_alone() {
        // The first line is good. The second has a tab but no valid key, and the third has no tab,
        // hence the two problems expected.
        std::string damaged = "Marta\t" + marta_laptop + "\nBruno\tnot a key\n\x01\x02\n";
        std::ofstream(path) << damaged;
        ::chmod(path.c_str(), 0600);
        hub::NameBindings names(path);
        names.load();
        QVERIFY(!names.binds_new());
        QCOMPARE(int(names.problems().size()), 2);
        QVERIFY(names.claim("Marta", impostor) == hub::Claim::refused);
        // The same claim on a sound file would give bound_now; here the name stays free and no
        // binding is made.
        QVERIFY(names.claim("Anna", impostor) == hub::Claim::free);
        QVERIFY(!names.is_bound("Anna"));
        // Tries a change in memory first, so that save() has to refuse even then and leave the
        // file's bytes as they were.
        names.forget("Marta");
        std::string error;
        QVERIFY(!names.save(error));
        QVERIFY(!error.empty());
        QCOMPARE(contents(path), damaged);
    }

    void the_reader_data() {
        QTest::addColumn<QByteArray>("text");
        // Expected number of entries in the table, not of lines read: two lines whose names differ
        // only in case make one entry.
        QTest::addColumn<int>("names");
        QTest::addColumn<int>("problems");
        const QByteArray a = QByteArray::fromStdString(marta_laptop), b = QByteArray::fromStdString(marta_desktop);
        QTest::newRow("empty") << QByteArray() << 0 << 0;
        QTest::newRow("comments and blank lines") << QByteArray("# x\n\n# y\n") << 0 << 0;
        QTest::newRow("two keys, one name") << "Marta\t" + a + "\nmarta\t" + b + "\n" << 1 << 0;
        QTest::newRow("a name with blanks, Windows line ends") << "Luca Rossi\t" + a + "\r\n" << 1 << 0;
        QTest::newRow("no tab") << "Marta " + a << 0 << 1;
        QTest::newRow("a name the relay would not register") << "Ma|rta\t" + a << 0 << 1;
        QTest::newRow("a name with blanks around") << " Marta\t" + a << 0 << 1;
        QTest::newRow("an empty name") << "\t" + a << 0 << 1;
        // 70 characters hold 14 groups, each with its blank: 56 digits instead of 64.
        QTest::newRow("a short fingerprint") << "Marta\t" + a.left(70) << 0 << 1;
        // 0xC3 opens a two-byte character, but 0x28 cannot continue one.
        QTest::newRow("not UTF-8") << "M\xC3\x28rta\t" + a << 0 << 1;
        QByteArray many;
        // The <= makes one line more than the limit, each with a different key. Only the extra
        // line is a problem, and the name keeps its entry.
        for (std::size_t i = 0; i <= hub::max_keys_per_name; ++i) {
            QByteArray fp = QByteArray::number(qulonglong(i)).rightJustified(64, '0');
            many += "Marta\t" + fp + "\n";
        }
        QTest::newRow("too many keys for a name") << many << 1 << 1;
    }
    void the_reader() {
        QFETCH(QByteArray, text);
        QFETCH(int, names);
        QFETCH(int, problems);
        hub::BindingsRead read = hub::read_bindings(std::string_view(text.constData(), std::size_t(text.size())));
        QCOMPARE(int(read.bindings.size()), names);
        QCOMPARE(int(read.problems.size()), problems);
        // What is written reads back as the same table.
        hub::BindingsRead again = hub::read_bindings(hub::write_bindings(read.bindings));
        // Holds for the damaged rows as well, since only entries that were accepted are written
        // out.
        QVERIFY(again.problems.empty());
        QCOMPARE(int(again.bindings.size()), names);
        // With the counts equal, finding each key again proves that both tables hold the same
        // names; at() throws if one is missing.
        for (const auto& [k, binding] : read.bindings)
            QCOMPARE(again.bindings.at(k).fingerprints, binding.fingerprints);
    }
};

QTEST_GUILESS_MAIN(TestNameBindings)
#include "test_name_bindings.moc"
