#pragma once

#include <QString>

// Where a line to an instrument is, as written in the port map or on the command line: a serial device by
// its path, or a serial device server on the network. The kind decides which line the factory makes for it.
struct LineAddress {
    enum class Kind {
        None,        // nothing written
        Device,      // a serial device: /dev/ttyUSB0, /dev/serial/by-id/..., COM3 on Windows
        Tcp,         // tcp://HOST:PORT: a device server's raw mode, the bytes as they are
        Rfc2217,     // rfc2217://HOST:PORT: Telnet with serial port control, the line set by our request
        Unsupported, // a "scheme://" address of a kind this program cannot open, or one written wrong
    };

    Kind kind = Kind::None;
    QString text; // as written
    // A network address's parts; an IPv6 host without its brackets.
    QString host;
    quint16 port = 0;

    static LineAddress parse(const QString &text);

    bool isEmpty() const { return kind == Kind::None; }
    bool isNetwork() const { return kind == Kind::Tcp || kind == Kind::Rfc2217; }
    // HOST:PORT, as messages name a device server ("[2001:db8::7]:4001" for IPv6).
    QString server() const;
    // "rfc2217 lab-ds1:4001", "tcp lab-ds1:4001": how a list names a network port.
    QString describe() const;
};
