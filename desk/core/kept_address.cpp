#include "desk/core/kept_address.h"

#include <QSettings>

namespace desk {

namespace {
// The user's own settings file, the one the trusted relay key lives in.
QSettings user_settings() { return QSettings(QStringLiteral("Quorvo"), QStringLiteral("quorvo-desk")); }
const QString key = QStringLiteral("connessione/indirizzo");
}  // namespace

std::optional<std::string> kept_address() {
    QVariant v = user_settings().value(key);
    if (!v.isValid()) return std::nullopt;
    return v.toString().toStdString();
}

void keep_address(const std::string& typed) {
    QSettings s = user_settings();
    s.setValue(key, QString::fromStdString(typed));
}

}  // namespace desk
