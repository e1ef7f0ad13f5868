// The tray image: the base from icona.ico or the fallback, and the red cross
// of the disconnected look, checked pixel by pixel.
#include <QTest>

#include <QImageReader>
#include <QImageWriter>

#include <cmath>

#include "desk/ui/tray_image.h"

namespace {

const QColor red(255, 0, 0, 255);
const QColor base_colour(20, 120, 60, 255);

// Makes a fresh working directory for one case and goes back afterwards.
class InTempDir {
public:
    InTempDir() : home_(QDir::currentPath()) { QDir::setCurrent(dir_.path()); }
    ~InTempDir() { QDir::setCurrent(home_); }

private:
    QTemporaryDir dir_;
    QString home_;
};

bool write_icon(int w, int h, const QColor& colour) {
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(colour);
    return QImageWriter(QStringLiteral("icona.ico"), "ico").write(img);
}

// Where p lies against the line a-b: how far along it from a, and how far off it.
struct Placement {
    double along, off, length;
};
Placement place(QPointF p, QLine line) {
    QPointF a = line.p1(), ab = line.p2() - line.p1();
    double length = std::hypot(ab.x(), ab.y());
    QPointF unit = ab / length;
    QPointF ap = p - a;
    return {QPointF::dotProduct(ap, unit), std::abs(ap.x() * unit.y() - ap.y() * unit.x()), length};
}

// Well inside the band of width t that runs between the end points (flat ends).
bool on_core(Placement pl, double half) {
    return pl.off <= half - 1 && pl.along >= 1 && pl.along <= pl.length - 1;
}
// Clearly out of that band, on the side or past an end.
bool clear_of(Placement pl, double half) {
    return pl.off >= half + 1 || pl.along <= -1.5 || pl.along >= pl.length + 1.5;
}

}  // namespace

class TrayImageTest : public QObject {
    Q_OBJECT

private slots:
    void fallback_without_icon_file() {
        InTempDir empty;
        QImage img = desk::create_icon(true);
        QCOMPARE(img.size(), QSize(64, 64));
        QCOMPARE(img.format(), QImage::Format_RGBA8888);
        const QColor grey(40, 40, 40, 255), blue(0, 200, 255, 255);
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                bool inside = x >= 16 && x <= 48 && y >= 16 && y <= 48;
                QCOMPARE(img.pixelColor(x, y), inside ? blue : grey);
            }
        }
        QCOMPARE(desk::create_icon(), img);  // connected is the default look
    }

    void unreadable_icon_file_falls_back() {
        InTempDir here;
        QFile f(QStringLiteral("icona.ico"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not an icon at all");
        f.close();
        QCOMPARE(desk::create_icon(true).size(), QSize(64, 64));
        QCOMPARE(desk::create_icon(true).pixelColor(32, 32), QColor(0, 200, 255, 255));
    }

    void largest_image_of_the_file_is_the_base() {
        InTempDir here;
        QVERIFY(QFile::copy(QFINDTESTDATA("../../../assets/icona.ico"), "icona.ico"));
        QImageReader reader(QStringLiteral("icona.ico"));
        QVERIFY(reader.imageCount() > 1);
        QImage largest;
        for (int i = 0; i < reader.imageCount(); ++i) {
            QVERIFY(reader.jumpToImage(i));
            QImage img = reader.read();
            if (img.width() > largest.width()) largest = img;
        }
        QCOMPARE(largest.size(), QSize(256, 256));
        QImage base = desk::create_icon(true);
        QCOMPARE(base.format(), QImage::Format_RGBA8888);
        QCOMPARE(base, largest.convertToFormat(QImage::Format_RGBA8888));
    }

    // The cross for each size of base image: end points and width as given for it.
    void cross_data() {
        QTest::addColumn<QSize>("size");  // 0x0: no icon file, the fallback
        QTest::addColumn<QLine>("first");
        QTest::addColumn<QLine>("second");
        QTest::addColumn<int>("thickness");
        QTest::newRow("fallback 64x64") << QSize() << QLine(7, 7, 57, 57) << QLine(57, 7, 7, 57) << 4;
        QTest::newRow("256x256") << QSize(256, 256) << QLine(26, 26, 230, 230) << QLine(230, 26, 26, 230) << 18;
        QTest::newRow("32x32, the minimum width") << QSize(32, 32) << QLine(4, 4, 28, 28) << QLine(28, 4, 4, 28) << 3;
        QTest::newRow("64x32") << QSize(64, 32) << QLine(20, 4, 44, 28) << QLine(44, 4, 20, 28) << 4;
    }
    void cross() {
        QFETCH(QSize, size);
        QFETCH(QLine, first);
        QFETCH(QLine, second);
        QFETCH(int, thickness);
        InTempDir here;
        if (size.isValid()) QVERIFY(write_icon(size.width(), size.height(), base_colour));
        QImage base = desk::create_icon(true);
        QImage img = desk::create_icon(false);
        QCOMPARE(img.size(), size.isValid() ? size : QSize(64, 64));
        QCOMPARE(img.format(), QImage::Format_RGBA8888);

        const double half = thickness / 2.0;
        int core_pixels = 0;
        for (int y = 0; y < img.height(); ++y) {
            for (int x = 0; x < img.width(); ++x) {
                Placement a = place(QPointF(x, y), first), b = place(QPointF(x, y), second);
                if (on_core(a, half) || on_core(b, half)) {
                    ++core_pixels;
                    QVERIFY2(img.pixelColor(x, y) == red, qPrintable(QString("(%1,%2) should be red").arg(x).arg(y)));
                } else if (clear_of(a, half) && clear_of(b, half)) {
                    QVERIFY2(img.pixelColor(x, y) == base.pixelColor(x, y),
                             qPrintable(QString("(%1,%2) is off the cross").arg(x).arg(y)));
                }
            }
        }
        QVERIFY(core_pixels > 0);
        for (QLine line : {first, second}) {
            QVERIFY(img.pixelColor(line.p1()) == red);
            QVERIFY(img.pixelColor(line.p2()) == red);
        }

        // Across the first line a quarter of the way along: a 45-degree line of
        // width t covers t * sqrt(2) pixels of a row.
        QPoint at = first.p1() + (first.p2() - first.p1()) / 4;
        int run = 0;
        for (int x = 0; x < img.width(); ++x) run += img.pixelColor(x, at.y()) == red && std::abs(x - at.x()) < 2 * thickness;
        QVERIFY2(std::abs(run - thickness * std::sqrt(2.0)) <= 1.5,
                 qPrintable(QString("%1 red pixels across, width %2").arg(run).arg(thickness)));
    }

    void each_call_reads_the_file_again() {
        InTempDir here;
        QVERIFY(write_icon(32, 32, base_colour));
        QCOMPARE(desk::create_icon(true).size(), QSize(32, 32));
        QVERIFY(QFile::remove("icona.ico"));
        QVERIFY(write_icon(48, 48, QColor(1, 2, 3)));
        QCOMPARE(desk::create_icon(true).size(), QSize(48, 48));
        QCOMPARE(desk::create_icon(true).pixelColor(0, 0), QColor(1, 2, 3));
    }
};

QTEST_MAIN(TrayImageTest)
#include "test_tray_image.moc"
