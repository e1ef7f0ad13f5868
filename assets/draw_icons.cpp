// Draws the programs' icon files: icona.ico (the client's window and tray),
// icona_notifica.ico (the client's notifications) and icona_server.ico (the
// relay's console), each in several sizes.
//
//   draw_icons DIR     writes the three files into DIR
#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QtEndian>

#include <cstdio>
#include <functional>

namespace {

const int sizes[] = {16, 24, 32, 48, 64, 128, 256};

// Every drawing is made on a 256 x 256 canvas and scaled to the size asked.
using Drawing = std::function<void(QPainter&)>;

QImage render(const Drawing& draw, int size) {
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);
    draw(p);
    return img;
}

QPainterPath bubble() {
    QPainterPath path;
    path.addRoundedRect(QRectF(20, 34, 216, 150), 46, 46);
    QPainterPath tail;
    tail.moveTo(62, 170);
    tail.lineTo(44, 232);
    tail.lineTo(118, 178);
    tail.closeSubpath();
    return path.united(tail);
}

void draw_client(QPainter& p) {
    p.setPen(QPen(QColor(10, 70, 130), 8));
    p.setBrush(QColor(30, 144, 230));
    p.drawPath(bubble());
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    for (int x : {78, 128, 178}) p.drawEllipse(QPointF(x, 109), 17, 17);
}

void draw_notification(QPainter& p) {
    draw_client(p);
    p.setPen(QPen(Qt::white, 10));
    p.setBrush(QColor(240, 90, 40));
    p.drawEllipse(QPointF(202, 58), 46, 46);
}

void draw_server(QPainter& p) {
    // A tower with three drive bays and their lights.
    p.setPen(QPen(QColor(30, 35, 45), 8));
    p.setBrush(QColor(70, 80, 100));
    p.drawRoundedRect(QRectF(58, 14, 140, 228), 18, 18);
    p.setPen(Qt::NoPen);
    for (int y : {44, 104, 164}) {
        p.setBrush(QColor(150, 160, 180));
        p.drawRoundedRect(QRectF(80, y, 96, 40), 8, 8);
        p.setBrush(QColor(60, 220, 90));
        p.drawEllipse(QPointF(158, y + 20), 9, 9);
    }
}

// One .ico file with every size: Qt writes each image, we gather them.
QByteArray ico_of(const Drawing& draw) {
    QList<QByteArray> entries, data;
    for (int size : sizes) {
        QBuffer one;
        one.open(QIODevice::WriteOnly);
        QImageWriter writer(&one, "ico");
        if (!writer.write(render(draw, size))) qFatal("cannot write a %d px icon: %s", size, qPrintable(writer.errorString()));
        const QByteArray& bytes = one.data();
        // A one-image file: 6 bytes of header, a 16-byte entry, then the image.
        quint32 offset = qFromLittleEndian<quint32>(bytes.constData() + 6 + 12);
        entries.append(bytes.mid(6, 16));
        data.append(bytes.mid(offset));
    }
    QByteArray out(6, '\0');
    qToLittleEndian<quint16>(1, out.data() + 2);
    qToLittleEndian<quint16>(static_cast<quint16>(entries.size()), out.data() + 4);
    quint32 offset = 6 + 16 * entries.size();
    for (int i = 0; i < entries.size(); ++i) {
        QByteArray e = entries[i];
        qToLittleEndian<quint32>(offset, e.data() + 12);
        out.append(e);
        offset += data[i].size();
    }
    for (const QByteArray& d : data) out.append(d);
    return out;
}

bool save(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_icons DIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    bool ok = save(dir + "/icona.ico", ico_of(draw_client)) &&
              save(dir + "/icona_notifica.ico", ico_of(draw_notification)) &&
              save(dir + "/icona_server.ico", ico_of(draw_server));
    if (!ok) std::fprintf(stderr, "draw_icons: cannot write into %s\n", argv[1]);
    return ok ? 0 : 1;
}
