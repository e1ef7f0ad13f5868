/*
 * Decides whether the key a relay shows is the one to trust. The sources are tried in a fixed
 * order, two files and then the user's settings, and the first that names a key ends the search.
 * Judging a relay repeats that search, and it stores the shown key when the search finds none, so
 * a mere check can change the settings.
 */
#include "desk/core/relay_trust.h"

#include <QFile>
#include <QSettings>

#include "identity/fingerprint.h"
#include "identity/relay_file.h"

namespace desk {
namespace {

const QString key_setting = QStringLiteral("relay/fingerprint");
const QString address_setting = QStringLiteral("relay/address");

std::optional<identity::RelayFile> read_file(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Reads no more than relay_file_max bytes, however large the file is.
    QByteArray bytes = file.read(static_cast<qint64>(identity::relay_file_max));
    return identity::read_relay_file(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// A file that names a key decides; a bad one decides too (everyone refused)
// rather than let the desk trust whoever answers first.
std::optional<TrustedKey> from_file(const std::string& path, TrustOrigin origin) {
    auto file = read_file(path);
    // A missing file, or one without a key, passes the decision to the next source; an unreadable
    // key does not, and comes back with an empty fingerprint and a problem.
    if (!file || (!file->fingerprint && !file->bad_fingerprint)) return std::nullopt;
    TrustedKey key{origin, file->fingerprint.value_or(""), {}, {}};
    if (file->bad_fingerprint) key.problem = "impronta non valida in " + path;
    if (origin == TrustOrigin::admin) key.address = file->address;
    return key;
}

}  // namespace

TrustSources default_trust_sources() { return {}; }

RelayTrust::RelayTrust(TrustSources sources) : sources_(std::move(sources)) {}
RelayTrust::~RelayTrust() = default;

std::unique_ptr<QSettings> RelayTrust::open_settings() const {
    // With no path given, the platform's own settings store is used; a path selects an INI file
    // there.
    if (sources_.settings_file.isEmpty())
        return std::make_unique<QSettings>(QStringLiteral("Quorvo"), QStringLiteral("quorvo-desk"));
    return std::make_unique<QSettings>(sources_.settings_file, QSettings::IniFormat);
}

TrustedKey RelayTrust::trusted() const {
    if (auto admin = from_file(sources_.admin_file, TrustOrigin::admin)) return *admin;
    if (auto local = from_file(sources_.server_txt, TrustOrigin::server_txt)) return *local;
    auto stored = identity::parse_fingerprint(open_settings()->value(key_setting).toString().toStdString());
    if (stored) return {TrustOrigin::first_use, *stored, {}, {}};
    return {};
}

Verdict RelayTrust::judge(const std::string& fingerprint) {
    TrustedKey key = trusted();
    if (key.origin == TrustOrigin::none) {
        // An empty fingerprint is never stored as the first key.
        if (fingerprint.empty()) return Verdict::refused;
        open_settings()->setValue(key_setting, QString::fromStdString(fingerprint));
        return Verdict::new_key;
    }
    // The test for empty matters when a file's key was unreadable: without it, an empty
    // fingerprint shown by a relay would match.
    return !key.fingerprint.empty() && key.fingerprint == fingerprint ? Verdict::trusted : Verdict::refused;
}

std::optional<std::string> RelayTrust::last_address() const {
    QString value = open_settings()->value(address_setting).toString();
    if (value.isEmpty()) return std::nullopt;
    return value.toStdString();
}

void RelayTrust::remember_address(const std::string& host_port) {
    open_settings()->setValue(address_setting, QString::fromStdString(host_port));
}

bool RelayTrust::forget() {
    // Also false when no key is trusted at all.
    if (trusted().origin != TrustOrigin::first_use) return false;
    auto settings = open_settings();
    settings->remove(key_setting);
    // The address goes with the key, since it says where that key answered.
    settings->remove(address_setting);
    return true;
}

}  // namespace desk
