#include "assets/asset_path.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace assets {

QString asset_path_in(const QString& name, const QDir& work, const QString& installed_dir) {
    if (QFileInfo(work.filePath(name)).isFile()) return name;
    if (!installed_dir.isEmpty()) {
        QString installed = QDir(installed_dir).filePath(name);
        if (QFileInfo(installed).isFile()) return installed;
    }
    return name;
}

// Found beside the program rather than at a fixed path, so a program in a
// build tree never picks up a copy that a package put on the machine.
QString installed_asset_dir() {
    if (!QCoreApplication::instance()) return {};
    return QDir::cleanPath(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral(QUORVO_DATA_FROM_BIN)));
}

QString asset_path(const QString& name) { return asset_path_in(name, QDir::current(), installed_asset_dir()); }

}  // namespace assets
