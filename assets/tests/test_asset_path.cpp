// Which icon file a program opens: the working folder's, else the installed one.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "assets/asset_path.h"

using assets::asset_path_in;

namespace {

bool touch(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write("x", 1) == 1;
}

}  // namespace

class TestAssetPath : public QObject {
    Q_OBJECT
private slots:
    void choice() {
        QTemporaryDir work, installed;
        QVERIFY(work.isValid() && installed.isValid());
        const QString name = QStringLiteral("icona.ico");
        const QString copy = QDir(installed.path()).filePath(name);

        // Neither folder has it: the plain name, as before there was a fallback.
        QCOMPARE(asset_path_in(name, QDir(work.path()), installed.path()), name);

        QVERIFY(touch(copy));
        QCOMPARE(asset_path_in(name, QDir(work.path()), installed.path()), copy);
        QCOMPARE(asset_path_in(name, QDir(work.path()), QString()), name);

        // A folder of that name in the working folder is no icon file.
        QVERIFY(QDir(work.path()).mkdir(name));
        QCOMPARE(asset_path_in(name, QDir(work.path()), installed.path()), copy);
        QVERIFY(QDir(work.path()).rmdir(name));

        // The working folder's own file wins, named as the program always named it.
        QVERIFY(touch(QDir(work.path()).filePath(name)));
        QCOMPARE(asset_path_in(name, QDir(work.path()), installed.path()), name);
    }

    // Programs go to bin/ and their data to share/quorvo/ under one prefix.
    void installed_dir_beside_program() {
        QString expected = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/quorvo"));
        QCOMPARE(assets::installed_asset_dir(), expected);
    }
};

QTEST_GUILESS_MAIN(TestAssetPath)
#include "test_asset_path.moc"
