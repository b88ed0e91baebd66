#include "serialerrors.h"

namespace SerialErrors {
namespace {

using Reason = SerialLine::OpenError::Reason;

struct OpenRow {
    Reason reason;
    int number;
    // %n the port's name ("COM3", or the address), %p the port with its address, %a the address, %t the
    // platform's text. %s starts a sentence about the port: its name, or "The port" when the name is the
    // address the sentence goes on to give.
    const char *description;
};

const OpenRow openRows[] = {
    {Reason::NotFound, Failure::InvalidPort, "%s is not connected to this computer (no device at %a)."},
    {Reason::InUse, Failure::PortAlreadyOpen, "%p is already in use by another program."},
    {Reason::AccessDenied, Failure::PortAccessDenied,
     "Permission denied opening %p. Ask an administrator to add your user to the serial port "
     "group (dialout, or uucp on some systems), then log out and back in."},
    {Reason::AlreadyOpen, Failure::PortAlreadyOpen, "%n is already open."},
    {Reason::NotASerialPort, Failure::NotASerialDevice, "%p is not a serial port."},
};

// One pass over the placeholders, so an address or platform text containing '%' is left as it is.
QString fill(const char *text, const Port &port, const QString &address, const QString &platformText = {}) {
    const QString pattern = QString::fromLatin1(text);
    QString out;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        const QChar next = i + 1 < pattern.size() ? pattern.at(i + 1) : QChar();
        if (c != QLatin1Char('%') || !QStringLiteral("npats").contains(next)) {
            out += c;
            continue;
        }
        ++i;
        switch (next.unicode()) {
        case 'n':
            out += port.name();
            break;
        case 'p':
            out += port.describe(address);
            break;
        case 'a':
            out += address;
            break;
        case 't':
            out += platformText;
            break;
        case 's':
            out += port.byNumber() ? port.name() : QStringLiteral("The port");
            break;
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

Failure openFailure(const Port &port, const QString &address, const SerialLine::OpenError &error) {
    for (const OpenRow &row : openRows) {
        if (row.reason == error.reason)
            return Failure(row.number, fill(row.description, port, address, error.text));
    }
    return Failure(Failure::DeviceError, fill("%p could not be opened: %t.", port, address, error.text));
}

Failure notAPort(const Port &port, const QString &address) {
    if (address.isEmpty())
        return Failure(Failure::InvalidPort,
                       fill("%n is not a serial port of this computer.", port, address));
    return Failure(Failure::InvalidPort, fill("%a is not an address this program can open.", port, address));
}

Failure lineFailure(const Port &port, const QString &address, const QString &platformText) {
    return Failure(Failure::DeviceError,
                   fill("The serial line on %p failed: %t. Check that the cable is plugged in.", port,
                        address, platformText));
}

Failure stallFailure(const Port &port, int timeoutMs) {
    return Failure(Failure::WriteTimeout,
                   fill("The serial line on %n took no data for ", port, {}) + durationText(timeoutMs) +
                       QStringLiteral(". Check the cable and that the machine is switched on."));
}

} // namespace SerialErrors
