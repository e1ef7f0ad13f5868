#include "desk/ui/tray_image.h"

#include <QImageReader>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "assets/asset_path.h"

namespace desk {

namespace {

QImage fallback_image() {
    QImage img(64, 64, QImage::Format_RGBA8888);
    img.fill(QColor(40, 40, 40, 255));
    QPainter p(&img);
    p.fillRect(QRect(QPoint(16, 16), QPoint(48, 48)), QColor(0, 200, 255, 255));
    return img;
}

qint64 area(const QImage& img) { return qint64(img.width()) * img.height(); }

struct Cross {
    int cx, cy, half, thickness;
};

// Centred, 80 % of the shorter side, thickness from the width alone.
Cross cross_for(int w, int h) {
    int size = static_cast<int>(0.8 * std::min(w, h));
    return Cross{w / 2, h / 2, size / 2, std::max(3, w / 14)};
}

}  // namespace

QImage base_image() {
    QImageReader reader(assets::asset_path(QStringLiteral("icona.ico")));
    QImage largest;
    int count = std::max(reader.imageCount(), 1);
    for (int i = 0; i < count; ++i) {
        if (i > 0 && !reader.jumpToImage(i)) break;
        QImage img = reader.read();
        if (area(img) > area(largest)) largest = img;
    }
    if (largest.isNull()) return fallback_image();
    return largest.convertToFormat(QImage::Format_RGBA8888);
}

// A line `thickness` wide with flat ends that takes in both end pixels.
void draw_bar(QPainter& p, QPointF from, QPointF to) {
    QPointF d = to - from;
    QPointF half_pixel = d / std::hypot(d.x(), d.y()) / 2.0;
    p.drawLine(from - half_pixel, to + half_pixel);
}

QImage create_icon(bool connected) {
    QImage img = base_image();
    if (connected) return img;
    Cross c = cross_for(img.width(), img.height());
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(QColor(255, 0, 0, 255), c.thickness, Qt::SolidLine, Qt::FlatCap));
    // Whole coordinates name pixel centres, as the end points are given.
    p.translate(0.5, 0.5);
    draw_bar(p, QPointF(c.cx - c.half, c.cy - c.half), QPointF(c.cx + c.half, c.cy + c.half));
    draw_bar(p, QPointF(c.cx + c.half, c.cy - c.half), QPointF(c.cx - c.half, c.cy + c.half));
    return img;
}

QImage with_unread_mark(QImage img) {
    // A third of the icon: still a dot when the tray shrinks it to 16 pixels.
    const int d = std::max(4, std::min(img.width(), img.height()) * 3 / 8);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(QColor(255, 255, 255, 255), std::max(1, d / 8)));
    p.setBrush(QColor(255, 140, 0, 255));
    p.drawEllipse(QRect(img.width() - d - 1, 1, d, d));
    return img;
}

}  // namespace desk
