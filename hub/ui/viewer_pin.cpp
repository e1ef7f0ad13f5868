#include "hub/ui/viewer_pin.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QFile>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QSettings>

namespace console {

namespace {

const QString salt_key = QStringLiteral("viewer_pin/salt");
const QString hash_key = QStringLiteral("viewer_pin/hash");
const QString iterations_key = QStringLiteral("viewer_pin/iterations");
constexpr int salt_bytes = 16;
constexpr int hash_bytes = 32;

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
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

QSettings open_settings(const QString& path) { return QSettings(path, QSettings::IniFormat); }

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

bool pin_configured(const QString& settings_path) {
    QSettings s = open_settings(settings_path);
    return s.contains(salt_key) || s.contains(hash_key) || s.contains(iterations_key);
}

bool pin_matches(const QString& settings_path, const QString& typed) {
    QSettings s = open_settings(settings_path);
    QByteArray salt = QByteArray::fromBase64(s.value(salt_key).toByteArray());
    QByteArray stored = QByteArray::fromBase64(s.value(hash_key).toByteArray());
    bool ok = false;
    int iterations = s.value(iterations_key).toInt(&ok);
    if (!ok || iterations < 1 || salt.isEmpty() || stored.size() != hash_bytes) return false;
    return equal_in_constant_time(derive(typed, salt, iterations), stored);
}

bool save_pin(const QString& settings_path, const QString& pin, int iterations) {
    QByteArray salt = random_salt();
    QByteArray hash = derive(pin, salt, iterations);
    {
        QSettings s = open_settings(settings_path);
        s.setValue(salt_key, QString::fromLatin1(salt.toBase64()));
        s.setValue(hash_key, QString::fromLatin1(hash.toBase64()));
        s.setValue(iterations_key, iterations);
        s.sync();
        if (s.status() != QSettings::NoError) return false;
    }
    // The hash of a five-digit PIN can be brute-forced; keep other accounts out.
    QFile::setPermissions(settings_path, QFile::ReadOwner | QFile::WriteOwner);
    return true;
}

bool unlock_plain_view(const QString& settings_path, const Prompt& ask) {
    if (!pin_configured(settings_path)) return choose_new_pin(settings_path, ask);
    auto typed = ask(enter_pin_label);
    return typed && pin_matches(settings_path, *typed);
}

}  // namespace console
