#include "serialerrors.h"

#include <QTest>

class TestSerialErrors : public QObject {
    Q_OBJECT

private slots:
    void openFailures_data();
    void openFailures();
    void fatalLineErrors_data();
    void fatalLineErrors();
};

void TestSerialErrors::openFailures_data() {
    QTest::addColumn<QSerialPort::SerialPortError>("error");
    QTest::addColumn<QString>("errorString");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("mentions");

    QTest::newRow("no device") << QSerialPort::DeviceNotFoundError << "No such file or directory"
                               << int(Failure::InvalidPort) << "/dev/pts/4";
    QTest::newRow("Qt's lock file held")
        << QSerialPort::PermissionError << "Permission error while locking the device"
        << int(Failure::PortAlreadyOpen) << "in use";
    QTest::newRow("held exclusively") << QSerialPort::PermissionError << "Device or resource busy"
                                      << int(Failure::PortAlreadyOpen) << "in use";
    QTest::newRow("no permission") << QSerialPort::PermissionError << "Permission denied"
                                   << int(Failure::PortAccessDenied) << "dialout";
    QTest::newRow("already open") << QSerialPort::OpenError << "Device is already open"
                                  << int(Failure::PortAlreadyOpen) << "already open";
    QTest::newRow("not a serial device")
        << QSerialPort::UnsupportedOperationError << "Inappropriate ioctl for device"
        << int(Failure::NotASerialDevice) << "not a serial port";
    QTest::newRow("anything else keeps the platform text")
        << QSerialPort::ResourceError << "Input/output error" << int(Failure::DeviceError)
        << "Input/output error";
}

void TestSerialErrors::openFailures() {
    QFETCH(QSerialPort::SerialPortError, error);
    QFETCH(QString, errorString);
    QFETCH(int, number);
    QFETCH(QString, mentions);

    const Failure failure = SerialErrors::openFailure(4, QStringLiteral("/dev/pts/4"), error, errorString);
    QCOMPARE(failure.number(), number);
    QVERIFY2(failure.description().contains(QLatin1String("COM4")), qPrintable(failure.description()));
    QVERIFY2(failure.description().contains(mentions), qPrintable(failure.description()));
}

void TestSerialErrors::fatalLineErrors_data() {
    QTest::addColumn<QSerialPort::SerialPortError>("error");
    QTest::addColumn<QString>("errorString");
    QTest::addColumn<bool>("fatal");

    QTest::newRow("no error") << QSerialPort::NoError << "" << false;
    QTest::newRow("timeout") << QSerialPort::TimeoutError << "Operation timed out" << false;
    QTest::newRow("full kernel buffer")
        << QSerialPort::ResourceError << "Resource temporarily unavailable" << false;
    QTest::newRow("device gone") << QSerialPort::ResourceError << "Input/output error" << true;
    QTest::newRow("read error") << QSerialPort::ReadError << "Invalid argument" << true;
    QTest::newRow("write error") << QSerialPort::WriteError << "Input/output error" << true;
}

void TestSerialErrors::fatalLineErrors() {
    QFETCH(QSerialPort::SerialPortError, error);
    QFETCH(QString, errorString);
    QFETCH(bool, fatal);
    QCOMPARE(SerialErrors::isFatal(error, errorString), fatal);
}

QTEST_GUILESS_MAIN(TestSerialErrors)
#include "tst_serialerrors.moc"
