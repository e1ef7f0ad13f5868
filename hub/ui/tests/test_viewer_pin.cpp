// The viewer PIN: what is stored, what matches, and the prompts that unlock the plain view.
#include <QSettings>
#include <QTest>

#include <deque>

#include <sys/stat.h>

#include "hub/ui/viewer_pin.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Few iterations: these cases check what matches, not how slow a check is.
constexpr int quick = 1000;

// Plays the operator at the prompts: each answer is typed and confirmed, or
// nothing for a cancel; records the labels asked.
struct Operator {
    // An empty optional in the queue is a cancel. An empty QString is a prompt confirmed with
    // nothing typed, which is a different answer.
    std::deque<std::optional<QString>> answers;
    QStringList asked;
    // The callback holds a pointer to this Operator, so the Operator must outlive every call. The
    // label is recorded before an answer is looked up, so a prompt beyond the scripted answers
    // still shows in asked and is then cancelled.
    hub_ui::Prompt prompt() {
        return [this](const QString& label) -> std::optional<QString> {
            asked << label;
            if (answers.empty()) return std::nullopt;
            auto a = answers.front();
            answers.pop_front();
            return a;
        };
    }
};

// A file that cannot be opened reads the same as an empty one, so a case that needs content has to
// check for it.
QByteArray file_bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// Qt Test runs each private slot as a case, and a slot ending in _data supplies the rows for the
// slot of the same name. All cases share one temporary folder and one settings path, so they stay
// independent only because init() clears that path.
class ViewerPin : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString settings() const { return dir.filePath(u"quorvo-hub.ini"_s); }

private slots:
    // Runs before every case and every data row, so each starts with no PIN stored. On the first
    // run there is nothing to remove, and the failed removal is ignored.
    void init() { QFile::remove(settings()); }

    void is_valid_pin_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("five digits") << u"04219"_s << true;
        QTest::newRow("four") << u"1234"_s << false;
        QTest::newRow("six") << u"123456"_s << false;
        QTest::newRow("letter") << u"12a45"_s << false;
        // Five characters long, so a length check alone would let it through; the blank itself has
        // to be refused.
        QTest::newRow("blank before") << u" 1234"_s << false;
        // These are five characters that Unicode classes as digits, so a test such as
        // QChar::isDigit would accept them. Only ASCII 0 to 9 may count, here and in the
        // full-width row.
        QTest::newRow("other script's digits") << u"١٢٣٤٥"_s << false;
        QTest::newRow("full-width digits") << u"１２３４５"_s << false;
        QTest::newRow("empty") << QString() << false;
    }
    void is_valid_pin() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(hub_ui::is_valid_pin(text), valid);
    }

    void matches_only_the_exact_pin_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("matches");
        QTest::newRow("right") << u"48213"_s << true;
        QTest::newRow("wrong") << u"48214"_s << false;
        QTest::newRow("empty") << QString() << false;
        // The rows with blanks fix that typed text is compared as it stands: trimming it first
        // would turn both into the right PIN.
        QTest::newRow("blank before") << u" 48213"_s << false;
        QTest::newRow("blank after") << u"48213 "_s << false;
        QTest::newRow("prefix") << u"4821"_s << false;
        QTest::newRow("longer") << u"482130"_s << false;
    }
    void matches_only_the_exact_pin() {
        QFETCH(QString, typed);
        QFETCH(bool, matches);
        // Saved again for each row, since init() has removed the file from the row before.
        QVERIFY(hub_ui::save_pin(settings(), u"48213"_s, quick));
        QCOMPARE(hub_ui::pin_matches(settings(), typed), matches);
    }

    void stores_no_trace_of_the_pin() {
        const QString pins[] = {u"48213"_s, u"90517"_s};
        QByteArray first_file;
        for (const QString& pin : pins) {
            QFile::remove(settings());
            QVERIFY(hub_ui::save_pin(settings(), pin, quick));
            QByteArray stored = file_bytes(settings());
            QVERIFY(!stored.isEmpty());
            QVERIFY2(!stored.contains(pin.toLatin1()), stored.constData());
            // Five bytes encode to eight Base64 characters, the last being padding. Without it,
            // 48213 is searched for as NDgyMTM, which is found whether or not the stored form is
            // padded.
            QVERIFY(!stored.contains(pin.toLatin1().toBase64(QByteArray::OmitTrailingEquals)));
            QVERIFY(!stored.contains(pin.toLatin1().toHex()));
            QVERIFY(hub_ui::pin_configured(settings()));
            QVERIFY((QFile::permissions(settings()) & (QFile::ReadOther | QFile::ReadGroup)) == 0);
        }
        // The same PIN saved twice gets a fresh salt: equal PINs do not show in the files.
        QFile::remove(settings());
        QVERIFY(hub_ui::save_pin(settings(), pins[0], quick));
        first_file = file_bytes(settings());
        QFile::remove(settings());
        QVERIFY(hub_ui::save_pin(settings(), pins[0], quick));
        // PIN and iteration count are the same in both saves and the file was removed in between,
        // so only a value made anew by each save can make the bytes differ.
        QVERIFY(first_file != file_bytes(settings()));
    }

    // A damaged record is still a PIN: it does not reopen the choice of a new
    // one, asks nothing, runs no hash and says what is wrong.
    void damaged_record_matches_nothing_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("damage");
        // The limits are spelled out in the expected text, so changing the accepted range or the
        // wording means changing these rows too. The count in quick sits exactly on the lower
        // limit.
        const QString count = u"numero di iterazioni fuori dai limiti 1000-2000000"_s;
        const QString hash = u"sale o hash mancante o troncato"_s;
        QTest::newRow("hash cut short") << u"viewer_pin/hash"_s << u"AAAA"_s << hash;
        QTest::newRow("no salt") << u"viewer_pin/salt"_s << QString() << hash;
        QTest::newRow("iterations not a number") << u"viewer_pin/iterations"_s << u"molti"_s << count;
        QTest::newRow("zero iterations") << u"viewer_pin/iterations"_s << u"0"_s << count;
        QTest::newRow("negative iterations") << u"viewer_pin/iterations"_s << u"-5"_s << count;
        QTest::newRow("just under the least") << u"viewer_pin/iterations"_s << u"999"_s << count;
        QTest::newRow("just over the most") << u"viewer_pin/iterations"_s << u"2000001"_s << count;
        // Hours of hashing on the UI thread if it were run.
        QTest::newRow("two billion") << u"viewer_pin/iterations"_s << u"2000000000"_s << count;
        // 99999999999 is above 4294967295 and cannot be held in 32 bits. It must be reported like
        // any count out of range, not wrapped or cut to some other number.
        QTest::newRow("past a 32-bit number") << u"viewer_pin/iterations"_s << u"99999999999"_s << count;
    }
    void damaged_record_matches_nothing() {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, damage);
        QVERIFY(hub_ui::save_pin(settings(), u"48213"_s, quick));
        {
            // The inner scope matters: QSettings writes its changes out when destroyed, so the
            // altered value is on disk before the checks below read the file. One key changes and
            // the rest of the record stays as saved.
            QSettings s(settings(), QSettings::IniFormat);
            s.setValue(key, value);
        }
        QVERIFY(hub_ui::pin_configured(settings()));
        auto stored = hub_ui::read_stored_pin(settings());
        QCOMPARE(stored.kind, hub_ui::StoredPin::damaged);
        QCOMPARE(stored.damage, damage);
        QVERIFY(!hub_ui::pin_matches(settings(), u"48213"_s));  // a count that ran would take hours
        // The right PIN is on offer, so a prompt shown by mistake would unlock the view and leave
        // its label in asked.
        Operator op{{u"48213"_s}, {}};
        hub_ui::PinMemory memory = hub_ui::remember_pin(settings());
        QCOMPARE(hub_ui::unlock_plain_view(settings(), memory, op.prompt()), hub_ui::Unlock::damaged);
        QCOMPARE(op.asked, QStringList());
    }

    // Counts at the edges of the range are a PIN like any other.
    void iteration_counts_in_range_work_data() {
        QTest::addColumn<int>("iterations");
        QTest::newRow("the least") << hub_ui::min_pin_iterations;
        QTest::newRow("a few over the least") << hub_ui::min_pin_iterations + 7;
    }
    // pin_matches is given no iteration count, so a match here shows that it uses the count stored
    // with the PIN.
    void iteration_counts_in_range_work() {
        QFETCH(int, iterations);
        QVERIFY(hub_ui::save_pin(settings(), u"48213"_s, iterations));
        QCOMPARE(hub_ui::read_stored_pin(settings()).kind, hub_ui::StoredPin::usable);
        QVERIFY(hub_ui::pin_matches(settings(), u"48213"_s));
    }

    // Deleting the file, or its section, while the program runs gives no one
    // the choice of a new PIN; a PIN put back is asked for again.
    void a_removed_pin_cannot_be_chosen_again_data() {
        QTest::addColumn<bool>("whole_file");
        QTest::newRow("file deleted") << true;
        QTest::newRow("section deleted") << false;
    }
    void a_removed_pin_cannot_be_chosen_again() {
        QFETCH(bool, whole_file);
        QVERIFY(hub_ui::save_pin(settings(), u"48213"_s, quick));
        // Taken while the PIN is still there. This memory is what tells a removed PIN from a first
        // use, where the same empty settings would lead to choosing one.
        hub_ui::PinMemory memory = hub_ui::remember_pin(settings());
        QByteArray kept = file_bytes(settings());
        if (whole_file) {
            QVERIFY(QFile::remove(settings()));
        } else {
            QSettings s(settings(), QSettings::IniFormat);
            // The extra key leaves the file with other content, so this row covers a file that
            // exists but has no PIN section. Removing the group name drops every key under it.
            s.setValue(u"other/key"_s, 1);
            s.remove(u"viewer_pin"_s);
        }
        // Two equal, valid answers would be enough to set a new PIN if the choice were offered.
        Operator op{{u"70412"_s, u"70412"_s}, {}};
        QCOMPARE(hub_ui::unlock_plain_view(settings(), memory, op.prompt()), hub_ui::Unlock::removed);
        QCOMPARE(op.asked, QStringList());
        QVERIFY(!hub_ui::pin_configured(settings()));

        // The saved bytes go back unchanged, and close() flushes them before the next unlock reads
        // the file. The same memory is used again, so the earlier removed result must not be
        // final.
        QFile back(settings());
        QVERIFY(back.open(QIODevice::WriteOnly));
        back.write(kept);
        back.close();
        Operator again{{u"48213"_s}, {}};
        QCOMPARE(hub_ui::unlock_plain_view(settings(), memory, again.prompt()), hub_ui::Unlock::plain);
        QCOMPARE(again.asked, QStringList{hub_ui::enter_pin_label});
    }

    // The file is owner-only from its creation, whatever the umask lets
    // through, and an existing file is narrowed before the hash goes in.
    void the_file_is_private_before_it_holds_anything() {
        // With a umask of 0 the system strips no permission bits, so a narrow mode can only come
        // from the code under test.
        const mode_t old = ::umask(0);
        const auto others = QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther;
        QVERIFY(hub_ui::make_private_file(settings()));
        QCOMPARE(file_bytes(settings()), QByteArray());
        QCOMPARE(QFile::permissions(settings()) & others, QFile::Permissions());
        QFile::remove(settings());

        // The file starts out readable by others and already holds a foreign section. Narrowing
        // must change the permissions and keep the content byte for byte.
        QFile open_file(settings());
        QVERIFY(open_file.open(QIODevice::WriteOnly, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        open_file.write("[altro]\nchiave=1\n");
        open_file.close();
        QVERIFY(hub_ui::make_private_file(settings()));
        QCOMPARE(QFile::permissions(settings()) & others, QFile::Permissions());
        QCOMPARE(file_bytes(settings()), QByteArray("[altro]\nchiave=1\n"));

        QFile::remove(settings());
        QVERIFY(hub_ui::save_pin(settings(), u"48213"_s, quick));
        QCOMPARE(QFile::permissions(settings()) & others, QFile::Permissions());
        ::umask(old);
    }

    void unlocks_with_the_configured_pin_data() {
        QTest::addColumn<std::optional<QString>>("answer");
        QTest::addColumn<bool>("unlocked");
        QTest::newRow("right") << std::optional<QString>(u"48213"_s) << true;
        QTest::newRow("wrong") << std::optional<QString>(u"11111"_s) << false;
        QTest::newRow("empty") << std::optional<QString>(QString()) << false;
        QTest::newRow("blanks around") << std::optional<QString>(u" 48213 "_s) << false;
        QTest::newRow("cancel") << std::optional<QString>() << false;
    }
    void unlocks_with_the_configured_pin() {
        QFETCH(std::optional<QString>, answer);
        QFETCH(bool, unlocked);
        QVERIFY(hub_ui::save_pin(settings(), u"48213"_s, quick));
        // Compared again after the attempt: unlocking, failing and cancelling must all leave the
        // stored record untouched.
        QByteArray before = file_bytes(settings());
        Operator op{{answer}, {}};
        hub_ui::PinMemory memory = hub_ui::remember_pin(settings());
        QCOMPARE(hub_ui::unlock_plain_view(settings(), memory, op.prompt()) == hub_ui::Unlock::plain, unlocked);
        QCOMPARE(op.asked, QStringList{hub_ui::enter_pin_label});  // asked once, no second chance
        QCOMPARE(file_bytes(settings()), before);
    }

    void first_use_chooses_a_pin_data() {
        QTest::addColumn<QList<std::optional<QString>>>("answers");
        QTest::addColumn<QStringList>("asked");
        QTest::addColumn<bool>("unlocked");
        const QString choose = hub_ui::choose_pin_label;
        const QString repeat = hub_ui::repeat_pin_label;
        // A retry is not a separate message: the reason is put in front of the choose label, so
        // each failed try costs one prompt.
        const QString too_short = u"Il PIN deve avere esattamente 5 cifre.\n"_s + choose;
        const QString differ = u"I due PIN non coincidono.\n"_s + choose;
        using A = QList<std::optional<QString>>;
        QTest::newRow("typed twice") << A{u"70412"_s, u"70412"_s} << QStringList{choose, repeat} << true;
        QTest::newRow("cancel at once") << A{std::nullopt} << QStringList{choose} << false;
        QTest::newRow("cancel at the repeat") << A{u"70412"_s, std::nullopt} << QStringList{choose, repeat} << false;
        // The first answer has four digits and the second is six characters with its blank, so
        // each brings back the choose prompt with the reason. The third is accepted and the fourth
        // repeats it, making four labels.
        QTest::newRow("not five digits, then right")
            << A{u"7041"_s, u" 70412"_s, u"70412"_s, u"70412"_s}
            << QStringList{choose, too_short, too_short, repeat} << true;
        // After a mismatch both entries are asked for again. The first 70412 is not kept, so the
        // third answer is a new choice and the fourth its repeat.
        QTest::newRow("repeat differs, then right")
            << A{u"70412"_s, u"70413"_s, u"70412"_s, u"70412"_s}
            << QStringList{choose, repeat, differ, repeat} << true;
        QTest::newRow("repeat differs, then cancel")
            << A{u"70412"_s, u"70413"_s, std::nullopt} << QStringList{choose, repeat, differ} << false;
    }
    void first_use_chooses_a_pin() {
        QFETCH(QList<std::optional<QString>>, answers);
        QFETCH(QStringList, asked);
        QFETCH(bool, unlocked);
        Operator op{{answers.begin(), answers.end()}, {}};
        hub_ui::PinMemory memory = hub_ui::remember_pin(settings());
        QCOMPARE(hub_ui::unlock_plain_view(settings(), memory, op.prompt()) == hub_ui::Unlock::plain, unlocked);
        // The caller's memory is updated in place, and only when a PIN was really stored; a
        // cancelled choice leaves it as it was.
        QCOMPARE(memory.seen, unlocked);
        QCOMPARE(op.asked, asked);
        QCOMPARE(hub_ui::pin_configured(settings()), unlocked);
        if (unlocked) {
            QVERIFY(hub_ui::pin_matches(settings(), u"70412"_s));
            QVERIFY(!file_bytes(settings()).contains("70412"));
        }
    }

    void unwritable_settings_keep_the_view_masked() {
        QString blocked = dir.filePath(u"no-such-dir/quorvo-hub.ini"_s);
        // The temporary QFile closes at the end of the statement and leaves an empty file behind.
        // A path that runs through a plain file cannot be opened or created, even by a privileged
        // user.
        QFile(dir.filePath(u"no-such-dir"_s)).open(QIODevice::WriteOnly);  // a file where the folder should be
        Operator op{{u"70412"_s, u"70412"_s}, {}};
        // A fresh memory has seen no PIN, so the choice is offered. Both answers agree, which
        // leaves the failed save as the reason for the refusal.
        hub_ui::PinMemory memory;
        QCOMPARE(hub_ui::unlock_plain_view(blocked, memory, op.prompt()), hub_ui::Unlock::refused);
        QVERIFY(!hub_ui::pin_configured(blocked));
    }
};

// The prompts are plain callbacks, so a core application without a GUI is enough to run these
// cases.
QTEST_GUILESS_MAIN(ViewerPin)
#include "test_viewer_pin.moc"
