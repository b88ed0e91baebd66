#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace Telnet {

// RFC 854 command bytes.
enum Command : quint8 {
    Se = 240,
    Nop = 241,
    Sb = 250,
    Will = 251,
    Wont = 252,
    Do = 253,
    Dont = 254,
    Iac = 255,
};

// The options this program speaks of: RFC 856, 858 and 2217.
enum Option : quint8 {
    Binary = 0,
    Echo = 1,
    SuppressGoAhead = 3,
    ComPort = 44,
};

} // namespace Telnet

// The Telnet byte stream, both ways, without any policy: which options to accept is the session's.
//
// Received bytes split into data and commands. A command may arrive in pieces (an IAC at the end of one
// read, its verb in the next), so the decoder keeps the unfinished part for the next call.
class TelnetCodec {
public:
    struct Command {
        quint8 verb = 0;    // Will, Wont, Do, Dont, Sb, or a one-byte command such as Nop
        quint8 option = 0;  // for negotiations and subnegotiations
        QByteArray payload; // a subnegotiation's bytes after the option, IAC IAC undone

        bool operator==(const Command &) const = default;
    };

    // Longest subnegotiation kept; longer ones (nothing in RFC 2217 comes close) are dropped whole
    // instead of growing without bound on a stream that is not Telnet.
    static constexpr int MaxSubnegotiation = 256;

    // Appends the data bytes to `data` and the complete commands to `commands`.
    void decode(QByteArrayView bytes, QByteArray &data, QList<Command> &commands);
    // Until the server agrees to send binary, a CR it sends is followed by NUL or LF, and CR NUL
    // stands for a lone CR (RFC 854): the NUL is not data.
    void setBinaryReceive(bool binary) { m_binaryReceive = binary; }
    void reset();

    // Data for the wire: 0xFF doubled, and without binary each CR followed by NUL.
    static QByteArray encode(QByteArrayView data, bool binary = true);
    static QByteArray negotiation(quint8 verb, quint8 option);
    static QByteArray subnegotiation(quint8 option, QByteArrayView payload);

private:
    enum class State { Data, Cr, Iac, Negotiation, Sub, SubIac };

    State m_state = State::Data;
    quint8 m_verb = 0;
    Command m_sub;
    bool m_subTooLong = false;
    bool m_binaryReceive = false;
};
