#include "serialerrors.h"

namespace SerialErrors {
namespace {

struct OpenRow {
    QSerialPort::SerialPortError error;
    const char *textContains; // nullptr matches any text
    int number;
    const char *description; // %1 port number, %2 device path, %3 platform text
};

// Qt reports a lock held by another program, a busy device and a missing permission all as
// PermissionError; only the text tells them apart.
const OpenRow openRows[] = {
    {QSerialPort::DeviceNotFoundError, nullptr, Failure::InvalidPort,
     "COM%1 is not connected to this computer (no device at %2)."},
    {QSerialPort::PermissionError, "lock", Failure::PortAlreadyOpen,
     "COM%1 (%2) is already in use by another program."},
    {QSerialPort::PermissionError, "busy", Failure::PortAlreadyOpen,
     "COM%1 (%2) is already in use by another program."},
    {QSerialPort::PermissionError, nullptr, Failure::PortAccessDenied,
     "Permission denied opening COM%1 (%2). Ask an administrator to add your user to the serial port "
     "group (dialout, or uucp on some systems), then log out and back in."},
    {QSerialPort::OpenError, nullptr, Failure::PortAlreadyOpen, "COM%1 is already open."},
    {QSerialPort::UnsupportedOperationError, nullptr, Failure::NotASerialDevice,
     "%2 (COM%1) is not a serial port."},
};

// One pass over %1..%3, so a path or platform text containing '%' is left as it is.
QString fill(const char *text, int port, const QString &path, const QString &errorString) {
    const QString values[] = {QString::number(port), path, errorString};
    const QString pattern = QString::fromLatin1(text);
    QString out;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c == QLatin1Char('%') && i + 1 < pattern.size() && pattern.at(i + 1) >= QLatin1Char('1') &&
            pattern.at(i + 1) <= QLatin1Char('3')) {
            out += values[pattern.at(++i).unicode() - '1'];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

Failure openFailure(int port, const QString &path, QSerialPort::SerialPortError error,
                    const QString &errorString) {
    for (const OpenRow &row : openRows) {
        if (row.error != error)
            continue;
        if (row.textContains && !errorString.contains(QLatin1String(row.textContains), Qt::CaseInsensitive))
            continue;
        return Failure(row.number, fill(row.description, port, path, errorString));
    }
    return Failure(Failure::DeviceError,
                   fill("COM%1 (%2) could not be opened: %3.", port, path, errorString));
}

Failure lineFailure(int port, const QString &path, QSerialPort::SerialPortError, const QString &errorString) {
    return Failure(Failure::DeviceError,
                   fill("The serial line on COM%1 (%2) failed: %3. Check that the cable is plugged in.", port,
                        path, errorString));
}

bool isFatal(QSerialPort::SerialPortError error, const QString &errorString) {
    switch (error) {
    case QSerialPort::NoError:
    case QSerialPort::TimeoutError:
        return false;
    case QSerialPort::ResourceError:
        // A full kernel buffer surfaces as EAGAIN; that is back-pressure, not a lost device.
        return !errorString.contains(QLatin1String("temporarily unavailable"), Qt::CaseInsensitive);
    default:
        return true;
    }
}

} // namespace SerialErrors
