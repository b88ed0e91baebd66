#include "serialerrors.h"

#include <cerrno>

namespace SerialErrors {
namespace {

constexpr int AnyCode = -1;

struct OpenRow {
    QSerialPort::SerialPortError error;
    int systemError; // AnyCode matches every code
    int number;
    const char *description; // %1 port number, %2 device path, %3 platform text
};

// PermissionError covers three cases that only errno tells apart: a lock held by another program (the
// device itself opens: 0, or our own lock on it: EWOULDBLOCK), a device held exclusively (EBUSY) and a
// missing permission (EACCES, EPERM).
const OpenRow openRows[] = {
    {QSerialPort::DeviceNotFoundError, AnyCode, Failure::InvalidPort,
     "COM%1 is not connected to this computer (no device at %2)."},
    {QSerialPort::PermissionError, 0, Failure::PortAlreadyOpen,
     "COM%1 (%2) is already in use by another program."},
    {QSerialPort::PermissionError, EWOULDBLOCK, Failure::PortAlreadyOpen,
     "COM%1 (%2) is already in use by another program."},
    {QSerialPort::PermissionError, EBUSY, Failure::PortAlreadyOpen,
     "COM%1 (%2) is already in use by another program."},
    {QSerialPort::PermissionError, AnyCode, Failure::PortAccessDenied,
     "Permission denied opening COM%1 (%2). Ask an administrator to add your user to the serial port "
     "group (dialout, or uucp on some systems), then log out and back in."},
    {QSerialPort::OpenError, AnyCode, Failure::PortAlreadyOpen, "COM%1 is already open."},
    {QSerialPort::UnsupportedOperationError, AnyCode, Failure::NotASerialDevice,
     "%2 (COM%1) is not a serial port."},
};

// One pass over %1..%3, so a path or platform text containing '%' is left as it is.
QString fill(const char *text, int port, const QString &path, const QString &platformText) {
    const QString values[] = {QString::number(port), path, platformText};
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

QString durationText(int ms) {
    if (ms == 1000)
        return QStringLiteral("1 second");
    if (ms % 1000 == 0)
        return QStringLiteral("%1 seconds").arg(ms / 1000);
    return QStringLiteral("%1 ms").arg(ms);
}

} // namespace

Failure openFailure(int port, const QString &path, const SerialLine::OpenError &error) {
    for (const OpenRow &row : openRows) {
        if (row.error == error.error && (row.systemError == AnyCode || row.systemError == error.systemError))
            return Failure(row.number, fill(row.description, port, path, error.text));
    }
    return Failure(Failure::DeviceError, fill("COM%1 (%2) could not be opened: %3.", port, path, error.text));
}

Failure lineFailure(int port, const QString &path, const QString &platformText) {
    return Failure(Failure::DeviceError,
                   fill("The serial line on COM%1 (%2) failed: %3. Check that the cable is plugged in.", port,
                        path, platformText));
}

Failure stallFailure(int port, int timeoutMs) {
    return Failure(Failure::WriteTimeout,
                   QStringLiteral("The serial line on COM%1 took no data for %2. Check "
                                  "the cable and that the machine is switched on.")
                       .arg(port)
                       .arg(durationText(timeoutMs)));
}

} // namespace SerialErrors
