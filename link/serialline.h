#pragma once

#include "lineaddress.h"
#include "linesettings.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

// One line to an instrument as the serial control uses it. The line factory makes the one an address
// needs (a QSerialPort for a serial device); tests put a fake in its place that plays a UART at a set
// rate and can fail on cue.
class SerialLine : public QObject {
    Q_OBJECT

public:
    // Why an open failed, in this program's terms: each kind of line tells its platform's cases apart
    // by their codes, and SerialErrors turns the reason into a failure.
    struct OpenError {
        enum class Reason {
            None,
            NotFound,         // nothing at the address
            InUse,            // another program holds it (a lock, an exclusive open)
            AccessDenied,     // this user may not open it
            AlreadyOpen,      // this line is open already
            NotASerialPort,   // something is there, but not a serial line
            OutOfDescriptors, // this process (or the whole system) has no file descriptor left
            // A device server on the network:
            HostNotFound,         // its name is not known (or no name server answered in time)
            Refused,              // its computer answered that nothing listens on the port
            NoAnswer,             // nothing answered the connection in time
            ServerClosed,         // it closed the connection before the line was ready
            SettingsRefused,      // it refused the line settings, or set others
            SettingsNotConfirmed, // it did not confirm the line settings in time
            Other,                // anything else: the platform's words say what
        };
        Reason reason = Reason::None;
        QString text; // the platform's words, or what the server did, for the description only
    };

    using QObject::QObject;

    // Opens and configures the line at the address; false with openError() set when it cannot. A line
    // that has to connect first (a network line) returns true at once with isOpening() set, and
    // openFinished() follows from the event loop: isOpen() then says whether it opened, openError() why
    // not.
    virtual bool open(const LineAddress &address, const LineSettings &settings) = 0;
    virtual bool isOpening() const { return false; }
    virtual OpenError openError() const = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    virtual bool configure(const LineSettings &settings) = 0;

    // Queues bytes without a system call; they reach the device from the event loop, or at flush()
    // (bytesWritten follows once the device has them).
    virtual void write(QByteArrayView bytes) = 0;
    // Hands what write() queued to the device now, as far as it takes it: the writer stops to wait.
    virtual void flush() {}
    // Bytes queued by write() that the device has not taken yet.
    virtual qint64 bytesToWrite() const = 0;
    // Bytes the device has taken but not yet put on the wire, where the driver says (a pty does not:
    // 0). One system call.
    virtual int deviceQueue() = 0;
    // How long one character takes on this line's wire.
    virtual qint64 characterTimeNs(const LineSettings &settings) const { return settings.characterTimeNs(); }

    virtual QByteArray read(qint64 maxSize) = 0;
    virtual qint64 bytesAvailable() const = 0;

    // Why the line failed, once failed() has been emitted.
    virtual QString failureText() const = 0;
    // What a failed line was given but never handed on, taken out of it: bytes that certainly never
    // left this computer, which the line opened again may send first. A serial device keeps no such
    // account (what the driver held is lost with it): empty.
    virtual QByteArray takeUnsent() { return {}; }

signals:
    // An open that was still going on when open() returned has finished, either way.
    void openFinished();
    void readyRead();
    // The device took this many bytes from the queue.
    void bytesWritten(qint64 count);
    // The device is gone or broken; the line must be closed and opened again to be used.
    void failed();
};
