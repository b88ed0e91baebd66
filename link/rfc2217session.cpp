/*
 * Drives the client's half of a Telnet serial port control negotiation and hands back the bytes to
 * send. start() records the three options as asked for; receive() then lets the codec split the
 * input into data and commands, and handle() answers the commands one by one. The server's DO for
 * the port option releases the SET requests, and handleComPort() strikes each off m_unconfirmed as
 * its answer arrives. An emptied list makes the state Ready, while a refusal of the option or a
 * differing value makes it Failed. m_settings feeds both the requests and the comparison, so the
 * two agree.
 */
#include "rfc2217session.h"

#include <QtEndian>

using namespace Telnet;

namespace {

// The codes double as indexes into the parities table in valueText(), so both must change
// together. An unknown letter is sent as 1, no parity.
quint8 parityCode(char parity) {
    switch (parity) {
    case 'O':
        return 2;
    case 'E':
        return 3;
    case 'M':
        return 4;
    case 'S':
        return 5;
    default:
        return 1;
    }
}

// 3 means 1.5 stop bits, in the settings as on the wire; a value other than 2 or 3 is sent as one
// stop bit.
quint8 stopCode(int stopBits) {
    return stopBits == 2 ? 2 : stopBits == 3 ? 3 : 1;
}

// SET-CONTROL 1, 2, 3: no flow control, XON/XOFF, RTS/CTS, outbound and inbound alike.
quint8 controlCode(qint32 handshaking) {
    return handshaking == 1 ? 2 : handshaking >= 2 ? 3 : 1;
}

} // namespace

Rfc2217Session::Rfc2217Session(const LineSettings &settings, const QString &server)
    : m_settings(settings), m_server(server) {}

// Asked makes the server's DO or WILL count as the answer to our request, so handle() sends no
// second WILL or DO. Left at No, the same message would be taken for the server's own request and
// be answered.
QByteArray Rfc2217Session::start() {
    m_binaryOut = m_binaryIn = m_comPort = Side::Asked;
    return TelnetCodec::negotiation(Will, Binary) + TelnetCodec::negotiation(Do, Binary) +
           TelnetCodec::negotiation(Will, ComPort);
}

// Data is appended, so what the caller already holds in it stays. The replies keep the order of
// the commands and must go out even when no data came.
QByteArray Rfc2217Session::receive(QByteArrayView bytes, QByteArray &data) {
    QList<TelnetCodec::Command> commands;
    m_codec.decode(bytes, data, commands);
    QByteArray replies;
    for (const TelnetCodec::Command &command : std::as_const(commands))
        replies += handle(command);
    return replies;
}

QByteArray Rfc2217Session::handle(const TelnetCodec::Command &command) {
    const quint8 option = command.option;
    switch (command.verb) {
    case Do:
        // Refused once, by us or by the server turning it off: never agreed to or answered again.
        if (m_refusedHere.test(option))
            return {};
        if (option == ComPort || option == Binary) {
            Side &side = option == ComPort ? m_comPort : m_binaryOut;
            const bool unasked = side == Side::No;
            // Asked turning into Yes triggers the SET requests; a repeated DO finds Yes and
            // returns nothing, so the five requests are neither sent twice nor listed twice in
            // m_unconfirmed.
            const bool agreed = side != Side::Yes;
            side = Side::Yes;
            if (option == Binary)
                m_binarySend = true;
            QByteArray reply = unasked ? TelnetCodec::negotiation(Will, option) : QByteArray();
            if (option == ComPort && agreed && m_state == State::Negotiating)
                reply += settingsRequests();
            return reply;
        }
        m_refusedHere.set(option);
        return TelnetCodec::negotiation(Wont, option);
    case Dont:
        if (option == ComPort || option == Binary) {
            Side &side = option == ComPort ? m_comPort : m_binaryOut;
            // A DONT that answers our WILL needs no reply, as the option was never on. One that
            // ends an agreed option is acknowledged with WONT.
            const bool wasOn = side == Side::Yes;
            side = Side::No;
            m_refusedHere.set(option);
            if (option == Binary)
                m_binarySend = false;
            if (option == ComPort && m_state == State::Negotiating)
                fail(QStringLiteral("it does not offer serial port control (RFC 2217); if it is set up "
                                    "for raw TCP at the instrument's 9600 baud, 8N1, use tcp://%1")
                         .arg(m_server));
            return wasOn ? TelnetCodec::negotiation(Wont, option) : QByteArray();
        }
        return {};
    case Will:
        if (m_refusedThere.test(option))
            return {};
        // Binary is the one option accepted from the server's side. The codec is told as well,
        // because it has to read the incoming stream differently in binary mode.
        if (option == Binary) {
            const bool unasked = m_binaryIn == Side::No;
            m_binaryIn = Side::Yes;
            m_codec.setBinaryReceive(true);
            return unasked ? TelnetCodec::negotiation(Do, option) : QByteArray();
        }
        // ECHO, SGA and the rest: a serial line wants none of them.
        m_refusedThere.set(option);
        return TelnetCodec::negotiation(Dont, option);
    case Wont:
        if (option == Binary) {
            const bool wasOn = m_binaryIn == Side::Yes;
            m_binaryIn = Side::No;
            m_refusedThere.set(option);
            m_codec.setBinaryReceive(false);
            return wasOn ? TelnetCodec::negotiation(Dont, option) : QByteArray();
        }
        return {};
    case Sb:
        return option == ComPort ? handleComPort(command.payload) : QByteArray();
    default:
        return {};
    }
}

// Builds each request as the command byte followed by its value: 9600 baud becomes 1, 0, 0, 0x25,
// 0x80. The list holds five commands, the number timeoutText() compares with, so a command added
// here changes that number too.
QByteArray Rfc2217Session::settingsRequests() {
    QByteArray requests;
    for (const quint8 command : {SetBaudRate, SetDataSize, SetParity, SetStopSize, SetControl}) {
        requests +=
            TelnetCodec::subnegotiation(ComPort, QByteArray(1, char(command)) + expectedValue(command));
        m_unconfirmed.append(command);
    }
    return requests;
}

QByteArray Rfc2217Session::expectedValue(quint8 command) const {
    switch (command) {
    case SetBaudRate: {
        QByteArray value(4, '\0');
        qToBigEndian(quint32(m_settings.baud), value.data());
        return value;
    }
    case SetDataSize:
        return QByteArray(1, char(m_settings.dataBits));
    case SetParity:
        return QByteArray(1, char(parityCode(m_settings.parity)));
    case SetStopSize:
        return QByteArray(1, char(stopCode(m_settings.stopBits)));
    case SetControl:
        return QByteArray(1, char(controlCode(m_settings.handshaking)));
    default:
        return {};
    }
}

QByteArray Rfc2217Session::handleComPort(const QByteArray &payload) {
    // Answers carry the command plus 100: 101 confirms the baud rate, 108 suspends output. A lower
    // first byte is no server answer, and the subtraction would wrap around in a quint8.
    if (payload.isEmpty() || quint8(payload[0]) < ServerOffset)
        return {};
    const quint8 command = quint8(payload[0]) - ServerOffset;
    const QByteArray value = payload.mid(1);
    switch (command) {
    // Suspend and resume are obeyed in any state, before the check on Negotiating below. This
    // class just records the flag; encode() goes on working, so the caller has to hold its data
    // back.
    case FlowControlSuspend:
        m_suspended = true;
        return {};
    case FlowControlResume:
        m_suspended = false;
        return {};
    case SetBaudRate:
    case SetDataSize:
    case SetParity:
    case SetStopSize:
    case SetControl:
        break;
    default:
        // Signature, line and modem state notices: nothing the upload needs.
        return {};
    }
    // Only the first answer to our own request counts; a server may repeat values later.
    if (m_state != State::Negotiating || !m_unconfirmed.removeOne(command))
        return {};
    // The bytes are compared whole, so a value of the wrong length fails too. After a mismatch the
    // state is Failed, and later confirmations stop at the check above and can't make the line
    // Ready.
    if (value != expectedValue(command)) {
        fail(QStringLiteral("it set the %1 to %2 instead of %3")
                 .arg(settingName(command), valueText(command, value),
                      valueText(command, expectedValue(command))));
        return {};
    }
    if (m_unconfirmed.isEmpty())
        m_state = State::Ready;
    return {};
}

QString Rfc2217Session::settingName(quint8 command) {
    switch (command) {
    case SetBaudRate:
        return QStringLiteral("baud rate");
    case SetDataSize:
        return QStringLiteral("data bits");
    case SetParity:
        return QStringLiteral("parity");
    case SetStopSize:
        return QStringLiteral("stop bits");
    default:
        return QStringLiteral("flow control");
    }
}

// Sizes are checked before the bytes are read, since the value comes from the server. Baud bytes
// 0, 1, 0xC2, 0 give "115200". The tables start with an empty entry because the codes start at 1;
// codes outside a table are shown as numbers.
QString Rfc2217Session::valueText(quint8 command, const QByteArray &value) const {
    if (command == SetBaudRate && value.size() == 4)
        return QString::number(qFromBigEndian<quint32>(value.constData()));
    if (value.size() != 1)
        return QStringLiteral("an unreadable value");
    const int code = quint8(value[0]);
    static const char *const parities[] = {"", "none", "odd", "even", "mark", "space"};
    static const char *const stops[] = {"", "1", "2", "1.5"};
    static const char *const controls[] = {"", "none", "XON/XOFF", "RTS/CTS"};
    switch (command) {
    case SetParity:
        return code >= 1 && code <= 5 ? QString::fromLatin1(parities[code]) : QString::number(code);
    case SetStopSize:
        return code >= 1 && code <= 3 ? QString::fromLatin1(stops[code]) : QString::number(code);
    case SetControl:
        return code >= 1 && code <= 3 ? QString::fromLatin1(controls[code])
                                      : QStringLiteral("mode %1").arg(code);
    default:
        return QString::number(code);
    }
}

// Tells how far the negotiation got. The option is checked first, because m_unconfirmed is also
// empty before the server agrees. With parity and stop bits left, 2500 ms gives "it did not
// confirm the parity, stop bits within 2.5 seconds".
QString Rfc2217Session::timeoutText(int ms) const {
    const QString seconds = QString::number(ms / 1000.0);
    if (m_comPort != Side::Yes)
        return QStringLiteral("it did not answer the request for serial port control (RFC 2217) within %1 "
                              "seconds; if it is set up for raw TCP, use tcp://%2")
            .arg(seconds, m_server);
    if (m_unconfirmed.size() == 5)
        return QStringLiteral("it agreed to serial port control (RFC 2217) but confirmed none of the line "
                              "settings within %1 seconds")
            .arg(seconds);
    QStringList missing;
    for (const quint8 command : m_unconfirmed)
        missing.append(settingName(command));
    return QStringLiteral("it did not confirm the %1 within %2 seconds")
        .arg(missing.join(QStringLiteral(", ")), seconds);
}

// The settings are stored in any state, so a change made before the server agrees to the option
// goes out with settingsRequests(). On a ready line the requests are not added to m_unconfirmed,
// and the state stays Ready.
QByteArray Rfc2217Session::changeSettings(const LineSettings &settings) {
    m_settings = settings;
    if (m_state != State::Ready)
        return {};
    // Confirmations of a change come after the line was ready; nothing waits for them.
    QByteArray requests;
    for (const quint8 command : {SetBaudRate, SetDataSize, SetParity, SetStopSize, SetControl})
        requests +=
            TelnetCodec::subnegotiation(ComPort, QByteArray(1, char(command)) + expectedValue(command));
    return requests;
}

// The first failure is kept, so a later one can't replace the text that names the cause.
void Rfc2217Session::fail(const QString &text) {
    if (m_state == State::Failed)
        return;
    m_state = State::Failed;
    m_failureText = text;
}
