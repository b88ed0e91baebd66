#include "qserialline.h"
#include "serialerrors.h"

#include <QTest>
#include <cerrno>

class TestSerialErrors : public QObject {
    Q_OBJECT

private slots:
    void openFailures_data();
    void openFailures();
    void lineAndStallFailures();
    void notAPort();
};

void TestSerialErrors::openFailures_data() {
    QTest::addColumn<QSerialPort::SerialPortError>("error");
    QTest::addColumn<int>("systemError");
    QTest::addColumn<QString>("platformText");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("mentions");
    QTest::addColumn<QString>("byNumber"); // how the sentence names COM4 at /dev/pts/4

    const QString withAddress = QStringLiteral("COM4 (/dev/pts/4)");
    // The platform's words are those of a German desktop: only the codes may decide.
    QTest::newRow("no device") << QSerialPort::DeviceNotFoundError << ENOENT
                               << "Datei oder Verzeichnis nicht gefunden" << int(Failure::InvalidPort)
                               << "no device at /dev/pts/4"
                               << "COM4 is not connected";
    QTest::newRow("another program's lock file (the device itself opens)")
        << QSerialPort::PermissionError << 0 << "Berechtigungsfehler beim Sperren des Geräts"
        << int(Failure::PortAlreadyOpen) << "in use" << withAddress;
    QTest::newRow("our own lock on the device, taken under another name")
        << QSerialPort::PermissionError << EWOULDBLOCK << "the device is locked"
        << int(Failure::PortAlreadyOpen) << "in use" << withAddress;
    QTest::newRow("held exclusively")
        << QSerialPort::PermissionError << EBUSY << "Das Gerät oder die Ressource ist belegt"
        << int(Failure::PortAlreadyOpen) << "in use" << withAddress;
    QTest::newRow("no permission") << QSerialPort::PermissionError << EACCES << "Keine Berechtigung"
                                   << int(Failure::PortAccessDenied) << "dialout" << withAddress;
    QTest::newRow("no permission, says busy in its words")
        << QSerialPort::PermissionError << EACCES << "busy" << int(Failure::PortAccessDenied) << "dialout"
        << withAddress;
    QTest::newRow("already open") << QSerialPort::OpenError << 0 << "Gerät ist bereits geöffnet"
                                  << int(Failure::PortAlreadyOpen) << "already open"
                                  << "COM4";
    QTest::newRow("not a serial device")
        << QSerialPort::UnsupportedOperationError << ENOTTY << "Unpassender IOCTL (I/O-Control) für das Gerät"
        << int(Failure::NotASerialDevice) << "not a serial port" << withAddress;
    QTest::newRow("anything else keeps the platform text")
        << QSerialPort::ResourceError << EIO << "Eingabe-/Ausgabefehler" << int(Failure::DeviceError)
        << "Eingabe-/Ausgabefehler" << withAddress;
}

// Qt's codes through the line's own reasons to a failure. A port named by its number is described with
// its address, one named by its address by that alone.
void TestSerialErrors::openFailures() {
    QFETCH(QSerialPort::SerialPortError, error);
    QFETCH(int, systemError);
    QFETCH(QString, platformText);
    QFETCH(int, number);
    QFETCH(QString, mentions);
    QFETCH(QString, byNumber);

    const QString address = QStringLiteral("/dev/pts/4");
    const SerialLine::OpenError why{QSerialLine::openReason(error, systemError), platformText};
    const Failure numbered = SerialErrors::openFailure(Port::com(4), address, why);
    QCOMPARE(numbered.number(), number);
    QVERIFY2(numbered.description().contains(byNumber), qPrintable(numbered.description()));
    QVERIFY2(numbered.description().contains(mentions), qPrintable(numbered.description()));

    const Failure addressed = SerialErrors::openFailure(Port::at(address), address, why);
    QCOMPARE(addressed.number(), number);
    QVERIFY2(addressed.description().contains(address), qPrintable(addressed.description()));
    QVERIFY2(!addressed.description().contains(QLatin1String("COM")), qPrintable(addressed.description()));
    QVERIFY2(!addressed.description().contains(QLatin1String("(/dev")), qPrintable(addressed.description()));
    QVERIFY2(addressed.description().contains(mentions), qPrintable(addressed.description()));
}

void TestSerialErrors::lineAndStallFailures() {
    const QString address = QStringLiteral("/dev/ttyUSB0");
    const Failure lost = SerialErrors::lineFailure(Port::com(2), address, QStringLiteral("100% gone"));
    QCOMPARE(lost.number(), int(Failure::DeviceError));
    QVERIFY2(lost.description().contains(QLatin1String("COM2 (/dev/ttyUSB0) failed: 100% gone.")),
             qPrintable(lost.description()));
    const Failure lostAt = SerialErrors::lineFailure(Port::at(address), address, QStringLiteral("100% gone"));
    QVERIFY2(lostAt.description().contains(QLatin1String("on /dev/ttyUSB0 failed: 100% gone.")),
             qPrintable(lostAt.description()));

    const Failure stall = SerialErrors::stallFailure(Port::com(2), 5000);
    QCOMPARE(stall.number(), int(Failure::WriteTimeout));
    QVERIFY2(stall.description().contains(QLatin1String("COM2 took no data for 5 seconds")),
             qPrintable(stall.description()));
    const Failure stallAt = SerialErrors::stallFailure(Port::at(address), 300);
    QVERIFY2(stallAt.description().contains(QLatin1String("/dev/ttyUSB0 took no data for 300 ms")),
             qPrintable(stallAt.description()));
}

void TestSerialErrors::notAPort() {
    const Failure unmapped = SerialErrors::notAPort(Port::com(9), QString());
    QCOMPARE(unmapped.number(), int(Failure::InvalidPort));
    QCOMPARE(unmapped.description(), QStringLiteral("COM9 is not a serial port of this computer."));
    const Failure unknownKind =
        SerialErrors::notAPort(Port::at(QStringLiteral("tcp://lab:4001")), QStringLiteral("tcp://lab:4001"));
    QCOMPARE(unknownKind.number(), int(Failure::InvalidPort));
    QCOMPARE(unknownKind.description(),
             QStringLiteral("tcp://lab:4001 is not an address this program can open."));
}

QTEST_GUILESS_MAIN(TestSerialErrors)
#include "tst_serialerrors.moc"
