/*
 * Keeps the five-digit PIN that guards the plain view. unlock_plain_view classifies the stored
 * record, then either has a new PIN chosen and saved or checks a typed one against the stored
 * PBKDF2 hash. The record is a salt, a hash and an iteration count in an INI file, read afresh on
 * each call, so the caller's PinMemory is the only state carried between calls. Take it from
 * remember_pin before the first unlock, or a PIN deleted in between looks as if it had never been
 * set.
 */
#include "hub/ui/viewer_pin.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QFile>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QSettings>

namespace hub_ui {

namespace {

const QString salt_key = QStringLiteral("viewer_pin/salt");
const QString hash_key = QStringLiteral("viewer_pin/hash");
const QString iterations_key = QStringLiteral("viewer_pin/iterations");
constexpr int salt_bytes = 16;
constexpr int hash_bytes = 32;

// The iteration count has to be the one the stored hash was made with: any other count gives an
// unrelated hash, even for the right PIN.
QByteArray derive(const QString& pin, const QByteArray& salt, int iterations) {
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, pin.toUtf8(), salt, iterations,
                                              hash_bytes);
}

QByteArray random_salt() {
    QByteArray salt(salt_bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(salt.begin(), salt.end());
    return salt;
}

// Takes as long for a near miss as for a wrong first byte.
bool equal_in_constant_time(const QByteArray& a, const QByteArray& b) {
    // The length gives away nothing about the PIN, and the loop below relies on both arrays being
    // equally long.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences pile up in diff and no later byte can clear them: 0x41 against 0x43 leaves 0x02,
    // so the result is false whatever follows.
    for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

QSettings open_settings(const QString& path) { return QSettings(path, QSettings::IniFormat); }

// Asks until two entries agree. A cancel at either prompt returns false with nothing written, and
// a mistake goes back to the first prompt with the reason placed above the usual label.
bool choose_new_pin(const QString& settings_path, const Prompt& ask) {
    QString label = choose_pin_label;
    for (;;) {
        auto first = ask(label);
        if (!first) return false;
        if (!is_valid_pin(*first)) {
            label = QStringLiteral("Il PIN deve avere esattamente 5 cifre.\n") + choose_pin_label;
            continue;
        }
        auto again = ask(repeat_pin_label);
        if (!again) return false;
        if (*again != *first) {
            label = QStringLiteral("I due PIN non coincidono.\n") + choose_pin_label;
            continue;
        }
        return save_pin(settings_path, *first);
    }
}

}  // namespace

bool is_valid_pin(const QString& text) {
    if (text.size() != 5) return false;
    // QChar::isDigit would also take digits of other scripts.
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

StoredPin read_stored_pin(const QString& settings_path) {
    QSettings s = open_settings(settings_path);
    // Only a record with all three keys absent counts as no PIN. If just the hash is deleted, the
    // rest falls through to damaged, which does not let a new PIN be chosen.
    if (!s.contains(salt_key) && !s.contains(hash_key) && !s.contains(iterations_key)) return {};
    QByteArray salt = QByteArray::fromBase64(s.value(salt_key).toByteArray());
    QByteArray stored = QByteArray::fromBase64(s.value(hash_key).toByteArray());
    bool ok = false;
    // Read as 64 bits so that a count such as 3000000000 parses and then fails the range check.
    // Whatever passes fits the int that pin_matches uses.
    qlonglong iterations = s.value(iterations_key).toLongLong(&ok);
    if (!ok || iterations < min_pin_iterations || iterations > max_pin_iterations)
        return {StoredPin::damaged, QStringLiteral("numero di iterazioni fuori dai limiti %1-%2")
                                        .arg(min_pin_iterations)
                                        .arg(max_pin_iterations)};
    // fromBase64 skips invalid characters instead of failing, so garbled text shows up here only
    // as a wrong length.
    if (salt.isEmpty() || stored.size() != hash_bytes)
        return {StoredPin::damaged, QStringLiteral("sale o hash mancante o troncato")};
    return {StoredPin::usable, {}};
}

bool pin_configured(const QString& settings_path) { return read_stored_pin(settings_path).kind != StoredPin::none; }

bool pin_matches(const QString& settings_path, const QString& typed) {
    if (read_stored_pin(settings_path).kind != StoredPin::usable) return false;
    QSettings s = open_settings(settings_path);
    QByteArray salt = QByteArray::fromBase64(s.value(salt_key).toByteArray());
    QByteArray stored = QByteArray::fromBase64(s.value(hash_key).toByteArray());
    return equal_in_constant_time(derive(typed, salt, s.value(iterations_key).toInt()), stored);
}

bool make_private_file(const QString& path) {
    constexpr auto owner_only = QFile::ReadOwner | QFile::WriteOwner;
    QFile file(path);
    // An existing file keeps its contents and only its permissions change. NewOnly below makes the
    // open fail if another process creates the file after this test.
    if (file.exists()) return file.setPermissions(owner_only);
    // Created with these permissions, not narrowed after: no moment when others may read.
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly, owner_only);
}

bool save_pin(const QString& settings_path, const QString& pin, int iterations) {
    // The hash of a five-digit PIN can be brute-forced: the file is private
    // before the hash is in it, and its rewrites keep its permissions.
    if (!make_private_file(settings_path)) return false;
    QByteArray salt = random_salt();
    QByteArray hash = derive(pin, salt, iterations);
    QSettings s = open_settings(settings_path);
    s.setValue(salt_key, QString::fromLatin1(salt.toBase64()));
    s.setValue(hash_key, QString::fromLatin1(hash.toBase64()));
    s.setValue(iterations_key, iterations);
    // setValue may leave the change in memory; sync writes it out, so that status can report a
    // failed write.
    s.sync();
    return s.status() == QSettings::NoError;
}

PinMemory remember_pin(const QString& settings_path) { return {pin_configured(settings_path)}; }

Unlock unlock_plain_view(const QString& settings_path, PinMemory& memory, const Prompt& ask) {
    StoredPin stored = read_stored_pin(settings_path);
    if (stored.kind == StoredPin::none) {
        if (memory.seen) return Unlock::removed;
        if (!choose_new_pin(settings_path, ask)) return Unlock::refused;
        memory.seen = true;
        return Unlock::plain;
    }
    // A damaged record counts as seen too, so deleting it later gives removed, not the choice of a
    // new PIN.
    memory.seen = true;
    if (stored.kind == StoredPin::damaged) return Unlock::damaged;
    auto typed = ask(enter_pin_label);
    return typed && pin_matches(settings_path, *typed) ? Unlock::plain : Unlock::refused;
}

}  // namespace hub_ui
