/*
 * Turns the ways a port can fail into a Failure holding a number, a sentence and often some
 * advice. openFailure() looks up the reason in a table, while the other functions choose their
 * sentence by the kind of address. They all pass their pattern through fill(), which puts in the
 * port's name, the address and the platform's text. Nothing here keeps state between calls.
 */
#include "serialerrors.h"

namespace SerialErrors {
namespace {

using Reason = SerialLine::OpenError::Reason;

// One reason and what the user is told about it. The number need not be unique: InUse and
// AlreadyOpen share PortAlreadyOpen and differ in their sentences.
struct OpenRow {
    Reason reason;
    int number;
    // %n the port's name ("COM3", or the address), %p the port with its address, %a the address, %t the
    // platform's text. %s starts a sentence about the port: its name, or "The port" when the name is the
    // address the sentence goes on to give. For a device server: %v its HOST:PORT, %h the host, %o the
    // port number, %c " for COM3" when the port has a number (nothing when it is named by its address).
    const char *description;
    // What to do about it: said after the box's text, not inside it.
    const char *advice;
};

// Each sentence sets what %t has to be: a duration after "did not answer within", a clause without
// a full stop after a colon, and for ServerClosed either nothing or a part that begins with its
// own comma. An empty advice string means there is nothing to suggest.
const OpenRow openRows[] = {
    {Reason::NotFound, Failure::InvalidPort, "%s is not connected to this computer (no device at %a).",
     "Check that the cable or the adapter is plugged in."},
    {Reason::InUse, Failure::PortAlreadyOpen, "%p is already in use by another program.",
     "Close the other program, or choose another port."},
    {Reason::AccessDenied, Failure::PortAccessDenied, "Permission denied opening %p.",
     "Ask an administrator to add your user to the serial port group (dialout, or uucp on some systems), "
     "then log out and back in."},
    {Reason::AlreadyOpen, Failure::PortAlreadyOpen, "%n is already open.", ""},
    {Reason::NotASerialPort, Failure::NotASerialDevice, "%p is not a serial port.",
     "Check the port map: the number must lead to a serial device."},
    {Reason::OutOfDescriptors, Failure::OutOfDescriptors,
     "%p could not be opened: the program ran out of file descriptors (%t).",
     "Raise its limit of open files (ulimit -n in the shell that starts it, LimitNOFILE= for a service) or "
     "update fewer instruments at once."},
    {Reason::HostNotFound, Failure::HostNotFound, "The device server %h%c cannot be found: %t.",
     "Check its name, or use its numeric address."},
    {Reason::Refused, Failure::ConnectionRefused,
     "The computer at %h refused the connection%c: no device server listens on port %o there.",
     "Check the port number, and that the device server is running."},
    {Reason::NoAnswer, Failure::NoAnswer, "The device server at %v%c did not answer within %t.",
     "Check that it is switched on and reachable from this computer."},
    {Reason::ServerClosed, Failure::ServerClosed,
     "The device server at %v%c closed the connection at once%t.",
     "Another program may be using the instrument's port there, or the server cannot open it."},
    {Reason::SettingsRefused, Failure::SettingsRefused,
     "The device server at %v%c did not set the instrument's line to 9600 baud, 8N1: %t.",
     "Set its port to 9600 baud, 8N1, or use tcp:// with a server set so itself."},
    {Reason::SettingsNotConfirmed, Failure::SettingsNotConfirmed,
     "The device server at %v%c did not confirm the instrument's line settings: %t.",
     "Check that it speaks RFC 2217, or use tcp:// with a server set to 9600 baud, 8N1."},
};

// One pass over the placeholders, so an address or platform text containing '%' is left as it is.
QString fill(const char *text, const Port &port, const QString &address, const QString &platformText = {}) {
    // Patterns are read as Latin-1, so a character outside it in a table row would come out
    // garbled.
    const QString pattern = QString::fromLatin1(text);
    // Parsed once for %v, %h and %o, which make sense just for a device server's address; the
    // sentences about local ports do without them.
    const LineAddress server = LineAddress::parse(address);
    QString out;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        const QChar next = i + 1 < pattern.size() ? pattern.at(i + 1) : QChar();
        // A '%' at the end of the pattern or before an unlisted letter is copied as it stands; at
        // the end, next is a null character, which the list doesn't contain. A new placeholder
        // needs its letter here and a case below: with the letter alone it would vanish from the
        // sentence, with the case alone it would be printed raw.
        if (c != QLatin1Char('%') || !QStringLiteral("npatsvhoc").contains(next)) {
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
        case 'v':
            out += server.server();
            break;
        case 'h':
            out += server.host;
            break;
        case 'o':
            out += QString::number(server.port);
            break;
        case 'c':
            if (port.byNumber())
                out += QStringLiteral(" for ") + port.name();
            break;
        }
    }
    return out;
}

// Whole seconds are written as such and the rest in milliseconds, so no digits are lost: 1000
// gives "1 second", 30000 "30 seconds" and 1500 "1500 ms".
QString durationText(int ms) {
    if (ms == 1000)
        return QStringLiteral("1 second");
    if (ms % 1000 == 0)
        return QStringLiteral("%1 seconds").arg(ms / 1000);
    return QStringLiteral("%1 ms").arg(ms);
}

} // namespace

// The first row with the reason wins, so a second row for the same reason would never be used. For
// ServerClosed, the text "busy" ends the sentence with: at once, saying "busy".
Failure openFailure(const Port &port, const QString &address, const SerialLine::OpenError &error) {
    for (const OpenRow &row : openRows) {
        if (row.reason != error.reason)
            continue;
        // A server that closes at once may have said why, in its own words.
        const QString text = row.reason != Reason::ServerClosed ? error.text
                             : error.text.isEmpty()             ? QString()
                                                    : QStringLiteral(", saying \"%1\"").arg(error.text);
        return Failure(row.number, fill(row.description, port, address, text),
                       QString::fromLatin1(row.advice));
    }
    // Reached by reasons without a row, such as Other. The platform's text is then the one
    // explanation there is, and no advice is given.
    return Failure(Failure::DeviceError, fill("%p could not be opened: %t.", port, address, error.text));
}

// Picks the sentence by the form of the address and does not judge whether it is valid; the caller
// has decided that. An empty address comes first, since the other two sentences quote it with %a
// and would start with a gap.
Failure notAPort(const Port &port, const QString &address) {
    if (address.isEmpty())
        return Failure(Failure::InvalidPort,
                       fill("%n is not a serial port of this computer.", port, address));
    if (address.contains(QLatin1String("://")))
        return Failure(Failure::InvalidPort,
                       fill("%a is not an address this program can open: a network port is written "
                            "tcp://HOST:PORT or rfc2217://HOST:PORT.",
                            port, address));
    return Failure(Failure::InvalidPort, fill("%a is not an address this program can open.", port, address));
}

// The same loss needs different advice: behind a device server the network is the first suspect,
// on a local port the cable.
Failure lineFailure(const Port &port, const QString &address, const QString &platformText) {
    if (LineAddress::parse(address).isNetwork())
        return Failure(
            Failure::DeviceError,
            fill("The connection to the device server at %v%c was lost: %t.", port, address, platformText),
            QStringLiteral("Check that the device server is switched on and on the network."));
    return Failure(
        Failure::DeviceError, fill("The serial line on %p failed: %t.", port, address, platformText),
        QStringLiteral("Check that the cable is plugged in and that the instrument is switched on."));
}

// The duration is added after fill() has run, so the pattern ends in "for " and the full stop
// follows separately.
Failure stallFailure(const Port &port, int timeoutMs, const QString &address) {
    if (LineAddress::parse(address).isNetwork())
        return Failure(Failure::WriteTimeout,
                       fill("The device server at %v%c took no data for ", port, address) +
                           durationText(timeoutMs) + QLatin1Char('.'),
                       QStringLiteral("Check that it is switched on, and the cable from it to the machine."));
    // No address is passed here, so this pattern must keep to %n; %a would come out empty.
    return Failure(Failure::WriteTimeout,
                   fill("The serial line on %n took no data for ", port, {}) + durationText(timeoutMs) +
                       QLatin1Char('.'),
                   QStringLiteral("Check the cable and that the machine is switched on."));
}

} // namespace SerialErrors
