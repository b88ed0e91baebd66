// Draws the program's stored pictures into a folder (normally resources/).
// The results are committed; run this again only when a picture is to change:
//   corvane-make-pictures resources
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>
#include <cstdio>

namespace {

// Pointing hand, 32 x 32, drawn in the colours of the classic 16-colour palette.
// The hotspot is the fingertip: column 11, row 0.
const char *const handRows[32] = {
    "..........KKKK..................", //
    ".........KWWWLK.................", //
    ".........KWWWLK.................", //
    ".........KWWWLK.................", //
    ".........KWWWLK.................", //
    ".........KWWWLK.................", //
    ".........KWWWLK.................", //
    ".........KWWWLK.................", //
    ".........KWWWLKKKK..............", //
    ".........KWWWLKWWLKKKK..........", //
    ".........KWWWLKWWLKWWLKKK.......", //
    ".........KWWWLKWWLKWWLKWLK......", //
    "....KKK..KWWWLKWWLKWWLKWLK......", //
    "...KWWLK.KWWWWWWWWWWWWWWLK......", //
    "...KWWWLKKWWWWWWWWWWWWWWLK......", //
    "....KWWWLKWWWWWWWWWWWWWWLK......", //
    ".....KWWWLWWWWWWWWWWWWWWLK......", //
    "......KWWWWWWWWWWWWWWWWWLK......", //
    ".......KWWWWWWWWWWWWWWWWLK......", //
    "........KWWWWWWWWWWWWWWLK.......", //
    ".........KWWWWWWWWWWWWWLK.......", //
    ".........KWWWWWWWWWWWWLK........", //
    "..........KWWWWWWWWWWWLK........", //
    "..........KWWWWWWWWWWWLK........", //
    "..........KKKKKKKKKKKKKK........", //
    "..........KBBBBBBBBBBBNK........", //
    "..........KBWBBBBBBBBBNK........", //
    "..........KBBBBBBBBBBBNK........", //
    "..........KNNNNNNNNNNNNK........", //
    "..........KKKKKKKKKKKKKK........", //
    "................................", //
    "................................", //
};

QImage drawHand() {
    // Index 0 is transparent; the rest are entries of the 16-colour palette.
    const QList<QRgb> colours = {qRgba(0, 0, 0, 0),   qRgb(0, 0, 0),   qRgb(255, 255, 255),
                                 qRgb(192, 192, 192), qRgb(0, 0, 255), qRgb(0, 0, 128)};
    const QByteArray keys = ".KWLBN";
    QImage image(32, 32, QImage::Format_Indexed8);
    image.setColorTable(colours);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            image.setPixel(x, y, uint(keys.indexOf(handRows[y][x])));
    return image;
}

// The icon's scene in a 50 x 27 design space: a serial data trace running into an instrument.
void paintIconScene(QPainter &p, bool pixelSized) {
    p.setRenderHint(QPainter::Antialiasing, !pixelSized);

    // Square-wave data on the line, as a scope would show it.
    QPainterPath wave;
    const qreal lo = 17.5, hi = 9.5;
    wave.moveTo(2, lo);
    const qreal edges[] = {6, 10, 13, 19, 22, 25};
    bool high = false;
    for (qreal x : edges) {
        wave.lineTo(x, high ? hi : lo);
        high = !high;
        wave.lineTo(x, high ? hi : lo);
    }
    wave.lineTo(28, high ? hi : lo);
    p.setPen(QPen(QColor(255, 255, 255), 2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(wave);

    // Arrow head into the instrument.
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 214, 64));
    p.drawPolygon(QPolygonF{QPointF(28, 8.5), QPointF(33, 13.5), QPointF(28, 18.5)});

    // The instrument: a grey case with a dark display and a green lamp.
    p.setRenderHint(QPainter::Antialiasing, !pixelSized);
    p.setPen(QPen(QColor(20, 30, 60), 1));
    p.setBrush(QColor(214, 220, 230));
    p.drawRoundedRect(QRectF(34.5, 4.5, 13, 18), 2, 2);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(16, 40, 70));
    p.drawRect(QRectF(37, 7, 8, 6));
    p.setBrush(QColor(90, 255, 140));
    p.drawRect(QRectF(38, 9, 6, 1));
    p.drawRect(QRectF(38, 11, 4, 1));
    p.setBrush(QColor(40, 200, 90));
    p.drawEllipse(QRectF(37, 16, 3, 3));
    p.setBrush(QColor(120, 130, 150));
    p.drawRect(QRectF(41.5, 16.5, 3, 1));
    p.drawRect(QRectF(41.5, 18.5, 3, 1));
}

QLinearGradient iconGradient(qreal top, qreal bottom) {
    QLinearGradient g(0, top, 0, bottom);
    g.setColorAt(0, QColor(40, 100, 235));
    g.setColorAt(1, QColor(10, 36, 120));
    return g;
}

// The window icon: one 50 x 27 image, 24-bit colour, no transparency.
QImage drawWindowIcon() {
    QImage image(50, 27, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(image.rect(), iconGradient(0, 27));
    p.setPen(QColor(6, 22, 80));
    p.drawRect(0, 0, 49, 26);
    paintIconScene(p, true);
    p.end();
    return image.convertToFormat(QImage::Format_RGB888);
}

// The same scene on a square tile, for desktops that want square icons.
QImage drawSquareIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size / 64.0;
    p.scale(s, s);
    p.setPen(QPen(QColor(6, 22, 80), 1.5));
    p.setBrush(iconGradient(4, 60));
    p.drawRoundedRect(QRectF(4, 4, 56, 56), 10, 10);
    p.translate(32 - 25 * 1.1, 32 - 13.5 * 1.1);
    p.scale(1.1, 1.1);
    paintIconScene(p, false);
    p.end();
    return image;
}

// 650 x 460: a deep blue lab screen with a faint grid, a dial, circuit traces and a scope trace.
// The middle stays plain so white bold captions and the blue buttons read well.
QImage drawBackground() {
    const int w = 650, h = 460;
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient base(0, 0, 0, h);
    base.setColorAt(0.0, QColor(6, 20, 60));
    base.setColorAt(0.45, QColor(12, 44, 112));
    base.setColorAt(1.0, QColor(5, 18, 52));
    p.fillRect(image.rect(), base);

    // A soft glow behind the title and the buttons.
    QRadialGradient glow(QPointF(w / 2.0, 170), 300);
    glow.setColorAt(0, QColor(40, 100, 200, 110));
    glow.setColorAt(1, QColor(40, 100, 200, 0));
    p.fillRect(image.rect(), glow);

    // Graph paper: minor lines every 13 px, major every 65 px.
    for (int x = 0; x <= w; x += 13) {
        p.setPen(QPen(QColor(150, 190, 255, x % 65 == 0 ? 34 : 14), 1));
        p.drawLine(QPointF(x + 0.5, 0), QPointF(x + 0.5, h));
    }
    for (int y = 0; y <= h; y += 13) {
        p.setPen(QPen(QColor(150, 190, 255, y % 65 == 0 ? 34 : 14), 1));
        p.drawLine(QPointF(0, y + 0.5), QPointF(w, y + 0.5));
    }

    const QColor faint(170, 210, 255, 60);
    const QColor fainter(170, 210, 255, 36);

    // A dial in the upper left corner.
    const QPointF dial(70, 72);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(faint, 2));
    p.drawEllipse(dial, 46, 46);
    p.setPen(QPen(fainter, 1));
    p.drawEllipse(dial, 38, 38);
    for (int i = 0; i <= 10; ++i) {
        const qreal a = qDegreesToRadians(225.0 - i * 27.0);
        const qreal r1 = i % 5 == 0 ? 28 : 32;
        p.setPen(QPen(faint, i % 5 == 0 ? 2 : 1));
        p.drawLine(dial + QPointF(qCos(a) * r1, -qSin(a) * r1), dial + QPointF(qCos(a) * 37, -qSin(a) * 37));
    }
    const qreal needle = qDegreesToRadians(225.0 - 6.4 * 27.0);
    p.setPen(QPen(QColor(255, 200, 90, 70), 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(dial, dial + QPointF(qCos(needle) * 30, -qSin(needle) * 30));
    p.setPen(Qt::NoPen);
    p.setBrush(faint);
    p.drawEllipse(dial, 4, 4);

    // Circuit traces in the upper right corner, ending in vias.
    struct Trace {
        QList<QPointF> points;
    };
    const Trace traces[] = {
        {{QPointF(650, 30), QPointF(590, 30), QPointF(570, 50), QPointF(520, 50)}},
        {{QPointF(650, 44), QPointF(596, 44), QPointF(576, 64), QPointF(576, 96)}},
        {{QPointF(650, 58), QPointF(604, 58), QPointF(590, 72), QPointF(590, 120), QPointF(610, 140)}},
        {{QPointF(650, 84), QPointF(620, 84), QPointF(620, 110)}},
        {{QPointF(540, 0), QPointF(540, 16), QPointF(500, 16)}},
    };
    for (const Trace &t : traces) {
        p.setPen(QPen(fainter, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(t.points.data(), int(t.points.size()));
        p.setPen(QPen(faint, 2));
        p.setBrush(QColor(6, 24, 70));
        p.drawEllipse(t.points.last(), 4, 4);
    }

    // A scope trace low on the left: a damped ring after a step, as an instrument settles.
    QPainterPath scope;
    const qreal baseY = 392;
    scope.moveTo(0, baseY);
    scope.lineTo(40, baseY);
    for (int x = 40; x <= 560; ++x) {
        const qreal t = (x - 40) / 480.0;
        const qreal y = baseY - 34 * qExp(-4.0 * t) * qSin(t * 6.0 * 2 * M_PI) - 10 * (1 - qExp(-12.0 * t));
        scope.lineTo(x, y);
    }
    // It fades out before the help button's corner.
    const auto fading = [](int alpha) {
        QLinearGradient g(420, 0, 560, 0);
        g.setColorAt(0, QColor(130, 236, 255, alpha));
        g.setColorAt(1, QColor(130, 236, 255, 0));
        return QBrush(g);
    };
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(fading(26), 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(scope);
    p.setPen(QPen(fading(70), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(scope);

    // Darker edges keep the eye in the middle.
    QRadialGradient vignette(QPointF(w / 2.0, h / 2.0), 420);
    vignette.setColorAt(0.6, QColor(0, 0, 0, 0));
    vignette.setColorAt(1.0, QColor(0, 0, 20, 90));
    p.fillRect(image.rect(), vignette);
    p.end();
    return image.convertToFormat(QImage::Format_RGB888);
}

bool save(const QImage &image, const QString &path, const QByteArray &format, int quality = -1) {
    QImageWriter writer(path, format);
    if (quality >= 0)
        writer.setQuality(quality);
    // Baseline JPEG: some viewers and the original toolchain read nothing else.
    writer.setProgressiveScanWrite(false);
    writer.setOptimizedWrite(false);
    if (!writer.write(image)) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(path), qPrintable(writer.errorString()));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.exists() && !QDir().mkpath(out.path())) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    const QImage icon = drawWindowIcon();
    bool ok = save(icon, out.filePath(QStringLiteral("icon.png")), "png");
    ok = save(icon, out.filePath(QStringLiteral("corvane.ico")), "ico") && ok;
    // The sizes a desktop's icon theme looks for first.
    for (int size : {16, 32, 48, 64, 128, 256}) {
        const QString name = QStringLiteral("corvane-%1.png").arg(size);
        ok = save(drawSquareIcon(size), out.filePath(name), "png") && ok;
    }
    ok = save(drawBackground(), out.filePath(QStringLiteral("background.jpg")), "jpeg", 90) && ok;
    ok = save(drawHand(), out.filePath(QStringLiteral("hand.png")), "png") && ok;
    return ok ? 0 : 1;
}
