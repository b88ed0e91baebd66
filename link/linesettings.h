#pragma once

#include <QString>

// The line parameters of a "baud,parity,data bits,stop bits" text such as "9600,N,8,1", with the
// handshaking that goes with them.
struct LineSettings {
    qint32 baud = 9600;
    char parity = 'N'; // N, E, O, M or S
    int dataBits = 8;
    // 1, 2, or 3 for one and a half.
    int stopBits = 1;
    // 0 none, 1 XON/XOFF, 2 RTS/CTS, 3 both.
    qint32 handshaking = 0;

    bool operator==(const LineSettings &) const = default;

    // Throws Failure 380 with a sentence that names the text and a good example.
    static LineSettings parse(const QString &settings);

    // Bits one character takes on the wire: start bit, data bits, parity bit, stop bits.
    double bitsPerCharacter() const;
    // How long the wire needs for one character, in nanoseconds.
    qint64 characterTimeNs() const;
};
