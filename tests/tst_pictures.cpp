// The stored pictures reach every program that links the library, in the sizes and kinds the window uses.
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QTest>

class TestPictures : public QObject {
    Q_OBJECT

private slots:
    void storedPicture_data();
    void storedPicture();
    void handIsSixteenColoursWithTransparentSurround();
};

// The expected format is the name QImageReader reports, so the .jpg file goes with "jpeg".
void TestPictures::storedPicture_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("alpha");

    QTest::newRow("window icon") << ":/corvane/icon.png" << QByteArray("png") << QSize(50, 27) << false;
    QTest::newRow("background") << ":/corvane/background.jpg" << QByteArray("jpeg") << QSize(650, 460)
                                << false;
    QTest::newRow("hand cursor") << ":/corvane/hand.png" << QByteArray("png") << QSize(32, 32) << true;
}

void TestPictures::storedPicture() {
    QFETCH(QString, path);
    QFETCH(QByteArray, format);
    QFETCH(QSize, size);
    QFETCH(bool, alpha);

    QImageReader reader(path);
    // The format is asked before read(), so a picture stored in another kind fails here and not as
    // a decoding error.
    QCOMPARE(reader.format(), format);
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), size);
    QCOMPARE(image.hasAlphaChannel(), alpha);
    // QPixmap needs a running GUI application, which QTEST_MAIN provides; a guiless main would not
    // do for this check.
    QVERIFY(!QPixmap(path).isNull());
}

void TestPictures::handIsSixteenColoursWithTransparentSurround() {
    const QImage hand(QStringLiteral(":/corvane/hand.png"));
    QVERIFY(!hand.isNull());
    // colorCount() is 0 for an image without a colour table, so the lower bound rejects a
    // true-colour picture and the upper one limits the palette to 16 entries.
    QVERIFY(hand.colorCount() > 0 && hand.colorCount() <= 16);
    // The hotspot (11, 0) is the fingertip: opaque there, clear beside it and in the corners.
    QCOMPARE(qAlpha(hand.pixel(11, 0)), 255);
    QCOMPARE(qAlpha(hand.pixel(0, 0)), 0);
    // The picture is 32 by 32, so 31 is the last valid coordinate both ways.
    QCOMPARE(qAlpha(hand.pixel(31, 31)), 0);
    QCOMPARE(qAlpha(hand.pixel(31, 0)), 0);
}

QTEST_MAIN(TestPictures)
#include "tst_pictures.moc"
