/*
 * Separates a received Telnet stream into data and commands, and builds the bytes to send.
 * decode() is a state machine fed one byte at a time, with its state, verb and half-built
 * subnegotiation held in members between calls. The encoding functions are static and share none
 * of that state. A new connection needs reset() first, or its first bytes would be read as the
 * rest of the old stream.
 */
#include "telnetcodec.h"

using namespace Telnet;

// m_verb may keep its old value, since each state that reads it is entered with it freshly set.
// Binary receive is off again and has to be set anew.
void TelnetCodec::reset() {
    m_state = State::Data;
    m_sub = {};
    m_subTooLong = false;
    m_binaryReceive = false;
}

void TelnetCodec::decode(QByteArrayView bytes, QByteArray &data, QList<Command> &commands) {
    for (const char c : bytes) {
        const auto byte = quint8(c);
        switch (m_state) {
        // The CR itself is already in the data. A NUL after it is dropped, so 0D 00 41 gives 0D
        // 41; any other byte is handled as usual, be it LF, another CR or an IAC.
        case State::Cr:
            m_state = State::Data;
            if (byte == 0)
                break;
            [[fallthrough]];
        case State::Data:
            if (byte == Iac) {
                m_state = State::Iac;
            } else {
                data.append(c);
                if (byte == '\r' && !m_binaryReceive)
                    m_state = State::Cr;
            }
            break;
        case State::Iac:
            if (byte == Iac) {
                data.append(c);
                m_state = State::Data;
            } else if (byte >= Will) {
                m_verb = byte;
                m_state = State::Negotiation;
            } else if (byte == Sb) {
                m_sub = {Sb, 0, {}};
                m_subTooLong = false;
                m_state = State::Sub;
                // Zero marks the option as still to come. The option field cannot show this
                // itself, because 0 is a valid option (Binary).
                m_verb = 0; // no option byte yet
            } else {
                // NOP, GA, AYT and the rest carry nothing for a serial line; the session may ignore them.
                commands.append({byte, 0, {}});
                m_state = State::Data;
            }
            break;
        case State::Negotiation:
            commands.append({m_verb, byte, {}});
            m_state = State::Data;
            break;
        case State::Sub:
            if (byte == Iac) {
                m_state = State::SubIac;
            } else if (m_verb == 0) {
                m_sub.option = byte;
                m_verb = Sb;
            } else if (m_sub.payload.size() < MaxSubnegotiation) {
                m_sub.payload.append(c);
            } else {
                m_subTooLong = true;
            }
            break;
        case State::SubIac:
            if (byte == Iac) {
                // A doubled IAC inside a subnegotiation is one 0xFF of its value (a baud rate may hold one).
                if (m_sub.payload.size() < MaxSubnegotiation)
                    m_sub.payload.append(c);
                else
                    m_subTooLong = true;
                m_state = State::Sub;
            } else {
                // IAC SE ends it; any other command also does (RFC 855 leaves it to the receiver), so a
                // lost SE cannot swallow the rest of the stream.
                if (m_verb == Sb && !m_subTooLong)
                    commands.append(m_sub);
                m_sub = {};
                m_state = State::Data;
                // The byte that broke off the subnegotiation is decoded again as the one after an
                // IAC. With FF FA 2C 01 FF FD 00, option 44 is reported with payload 01, then FD
                // becomes the verb and the outer loop reads 00 as its option. The call goes one
                // level deep, as the Iac state makes none.
                if (byte != Se) {
                    m_state = State::Iac;
                    const char again = char(byte);
                    decode(QByteArrayView(&again, 1), data, commands);
                }
            }
            break;
        }
    }
}

QByteArray TelnetCodec::encode(QByteArrayView data, bool binary) {
    QByteArray wire;
    // Room for about one byte in sixteen to be doubled; append() grows the buffer when there are
    // more.
    wire.reserve(data.size() + data.size() / 16 + 2);
    for (const char c : data) {
        wire.append(c);
        if (quint8(c) == Iac)
            wire.append(c);
        else if (c == '\r' && !binary)
            wire.append('\0');
    }
    return wire;
}

QByteArray TelnetCodec::negotiation(quint8 verb, quint8 option) {
    const char bytes[] = {char(Iac), char(verb), char(option)};
    return QByteArray(bytes, sizeof bytes);
}

QByteArray TelnetCodec::subnegotiation(quint8 option, QByteArrayView payload) {
    QByteArray wire = negotiation(Sb, option);
    // Encoded as binary, so a CR in the payload gets no NUL, which decode() would keep as part of
    // the value. Option 44 with payload 01 FF becomes FF FA 2C 01 FF FF FF F0.
    wire.append(encode(payload));
    wire.append(char(Iac));
    wire.append(char(Se));
    return wire;
}
