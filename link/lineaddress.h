#pragma once

#include <QString>

// Where a line to an instrument is, as written in the port map or on the command line. Today a serial
// device by its path; the kind decides which line the factory makes for it.
struct LineAddress {
    enum class Kind {
        None,        // nothing written
        Device,      // a serial device: /dev/ttyUSB0, /dev/serial/by-id/..., COM3 on Windows
        Unsupported, // a "scheme://" address of a kind this program cannot open
    };

    Kind kind = Kind::None;
    QString text; // as written

    static LineAddress parse(const QString &text);

    bool isEmpty() const { return kind == Kind::None; }
};
