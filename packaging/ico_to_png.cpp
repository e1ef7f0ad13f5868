// Writes the images of an .ico file into an icon theme's folders, one PNG per
// size: DIR/16x16/apps/NAME.png and so on. Every size asked for must be there.
//
//   ico_to_png FILE.ico NAME DIR SIZE...
#include <QCoreApplication>
#include <QDir>
#include <QImageReader>
#include <QMap>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 5) {
        std::fprintf(stderr, "usage: ico_to_png FILE.ico NAME DIR SIZE...\n");
        return 2;
    }
    const QString ico = QString::fromLocal8Bit(argv[1]);
    const QString name = QString::fromLocal8Bit(argv[2]);
    const QString dir = QString::fromLocal8Bit(argv[3]);

    QMap<int, QImage> by_size;
    QImageReader reader(ico, "ico");
    for (int i = 0; i < reader.imageCount(); ++i) {
        if (!reader.jumpToImage(i)) break;
        QImage img = reader.read();
        if (!img.isNull() && img.width() == img.height()) by_size.insert(img.width(), img);
    }
    for (int i = 4; i < argc; ++i) {
        int size = QByteArray(argv[i]).toInt();
        // Scaling would blur a size the drawing was not made for: refuse instead.
        if (!by_size.contains(size)) {
            std::fprintf(stderr, "ico_to_png: %s has no %dx%d image\n", argv[1], size, size);
            return 1;
        }
        QString sub = QStringLiteral("%1/%2x%2/apps").arg(dir).arg(size);
        QString out = sub + QStringLiteral("/") + name + QStringLiteral(".png");
        if (!QDir().mkpath(sub) || !by_size[size].save(out, "PNG")) {
            std::fprintf(stderr, "ico_to_png: cannot write %s\n", qPrintable(out));
            return 1;
        }
    }
    return 0;
}
