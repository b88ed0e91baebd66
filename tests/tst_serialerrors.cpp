#include "serialerrors.h"

#include <QTest>
#include <cerrno>

class TestSerialErrors : public QObject {
    Q_OBJECT

private slots:
    void openFailures_data();
    void openFailures();
    void lineAndStallFailures();
};

void TestSerialErrors::openFailures_data() {
    QTest::addColumn<QSerialPort::SerialPortError>("error");
    QTest::addColumn<int>("systemError");
    QTest::addColumn<QString>("platformText");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("mentions");

    // The platform's words are those of a German desktop: only the codes may decide.
    QTest::newRow("no device") << QSerialPort::DeviceNotFoundError << ENOENT
                               << "Datei oder Verzeichnis nicht gefunden" << int(Failure::InvalidPort)
                               << "/dev/pts/4";
    QTest::newRow("another program's lock file (the device itself opens)")
        << QSerialPort::PermissionError << 0 << "Berechtigungsfehler beim Sperren des Geräts"
        << int(Failure::PortAlreadyOpen) << "in use";
    QTest::newRow("our own lock on the device, taken under another name")
        << QSerialPort::PermissionError << EWOULDBLOCK << "the device is locked"
        << int(Failure::PortAlreadyOpen) << "in use";
    QTest::newRow("held exclusively")
        << QSerialPort::PermissionError << EBUSY << "Das Gerät oder die Ressource ist belegt"
        << int(Failure::PortAlreadyOpen) << "in use";
    QTest::newRow("no permission") << QSerialPort::PermissionError << EACCES << "Keine Berechtigung"
                                   << int(Failure::PortAccessDenied) << "dialout";
    QTest::newRow("no permission, says busy in its words")
        << QSerialPort::PermissionError << EACCES << "busy" << int(Failure::PortAccessDenied) << "dialout";
    QTest::newRow("already open") << QSerialPort::OpenError << 0 << "Gerät ist bereits geöffnet"
                                  << int(Failure::PortAlreadyOpen) << "already open";
    QTest::newRow("not a serial device")
        << QSerialPort::UnsupportedOperationError << ENOTTY << "Unpassender IOCTL (I/O-Control) für das Gerät"
        << int(Failure::NotASerialDevice) << "not a serial port";
    QTest::newRow("anything else keeps the platform text")
        << QSerialPort::ResourceError << EIO << "Eingabe-/Ausgabefehler" << int(Failure::DeviceError)
        << "Eingabe-/Ausgabefehler";
}

void TestSerialErrors::openFailures() {
    QFETCH(QSerialPort::SerialPortError, error);
    QFETCH(int, systemError);
    QFETCH(QString, platformText);
    QFETCH(int, number);
    QFETCH(QString, mentions);

    const Failure failure =
        SerialErrors::openFailure(4, QStringLiteral("/dev/pts/4"), {error, systemError, platformText});
    QCOMPARE(failure.number(), number);
    QVERIFY2(failure.description().contains(QLatin1String("COM4")), qPrintable(failure.description()));
    QVERIFY2(failure.description().contains(mentions), qPrintable(failure.description()));
}

void TestSerialErrors::lineAndStallFailures() {
    const Failure lost =
        SerialErrors::lineFailure(2, QStringLiteral("/dev/ttyUSB0"), QStringLiteral("100% gone"));
    QCOMPARE(lost.number(), int(Failure::DeviceError));
    QVERIFY2(lost.description().contains(QLatin1String("COM2 (/dev/ttyUSB0) failed: 100% gone.")),
             qPrintable(lost.description()));
    const Failure stall = SerialErrors::stallFailure(2, 5000);
    QCOMPARE(stall.number(), int(Failure::WriteTimeout));
    QVERIFY2(stall.description().contains(QLatin1String("COM2 took no data for 5 seconds")),
             qPrintable(stall.description()));
}

QTEST_GUILESS_MAIN(TestSerialErrors)
#include "tst_serialerrors.moc"
