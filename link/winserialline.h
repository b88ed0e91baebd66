#pragma once

#include "deviceaccess.h"
#include "serialline.h"

#include <QByteArray>
#include <QTimer>
#include <QWinEventNotifier>
#include <memory>
#include <optional>
#include <windows.h>

// The program's serial line on Windows, on the Win32 API. A timer asks the driver every few
// milliseconds what has arrived (ClearCommError) and reads exactly that, which the driver hands over at
// once; writes are overlapped, at most one in flight, finishing through the event loop. So no call waits
// for the line, and nothing asks for comm events or the modem lines: a line without them (a
// pseudo-terminal under Wine, which also never completes a read that has to wait for data) works the
// same.
class WinSerialLine : public SerialLine {
    Q_OBJECT

public:
    explicit WinSerialLine(QObject *parent = nullptr);
    ~WinSerialLine() override;

    bool open(const LineAddress &address, const LineSettings &settings) override;
    OpenError openError() const override { return m_openError; }
    void close() override;
    bool isOpen() const override { return m_handle != INVALID_HANDLE_VALUE; }
    bool configure(const LineSettings &settings) override;

    void write(QByteArrayView bytes) override;
    void flush() override;
    qint64 bytesToWrite() const override { return m_unflushed.size(); }
    // What the driver has not put on the wire yet: its output queue, and at least what the write in
    // flight still holds.
    int deviceQueue() override;

    QByteArray read(qint64 maxSize) override;
    qint64 bytesAvailable() const override { return m_input.size(); }

    QString failureText() const override { return m_failureText; }
    QByteArray takeUnsent() override;

    // "\\.\COM3" for "COM3": the name CreateFile opens a port by; COM10 and above open only so.
    static QString deviceName(const QString &address);
    // Whether the port can be opened right now: CreateFileA with no access asked, shared, opened and closed
    // at once. Windows says "access denied" for a port another program holds: not there for us, not a
    // missing permission.
    static DeviceProbe probe(const QString &address);
    // Why CreateFile failed, from its error code.
    static OpenError::Reason openReason(DWORD error);
    // The system's words for an error code, for descriptions only.
    static QString systemText(DWORD error);

    // What may wait here of received data before the line has to wait for us.
    static constexpr qint64 ReadBufferSize = 64 * 1024;
    // How often the driver is asked what has arrived: a reply is seen within this, far inside the 200 ms
    // the verdict waits.
    static constexpr int PollMs = 10;

private:
    struct Pending {
        OVERLAPPED overlapped{};
        QByteArray buffer;
        bool inFlight = false;
    };

    void poll();
    void readFinished();
    void writeFinished();
    void fail(DWORD error);
    void cancelAndWait(Pending &io);

    HANDLE m_handle = INVALID_HANDLE_VALUE;
    Pending m_read;
    Pending m_write;
    std::unique_ptr<QWinEventNotifier> m_readNotifier;
    std::unique_ptr<QWinEventNotifier> m_writeNotifier;
    QTimer m_pollTimer;
    QByteArray m_input;
    // What write() was given and the driver not yet: one write per flush, not per character.
    QByteArray m_unflushed;
    QTimer m_flushTimer;
    OpenError m_openError;
    QString m_failureText;
    bool m_failed = false;
    std::optional<LineSettings> m_applied; // what the open line was last set to
};
