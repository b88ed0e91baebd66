#pragma once

#include "devicelock.h"
#include "serialline.h"

#include <QSocketNotifier>
#include <QTimer>
#include <memory>
#include <optional>
#include <termios.h>

// A serial device on Unix, opened by the program itself: the device in non-blocking raw mode, exclusive
// (TIOCEXCL for other users, flock for root and under any other name), its lock file written once, and
// the descriptor watched by the event loop. Reads and the driver's queue are asked of the kernel at
// once, so a decision that must count every byte that arrived sees what the kernel holds.
class UnixSerialLine : public SerialLine {
    Q_OBJECT

public:
    explicit UnixSerialLine(QObject *parent = nullptr);
    ~UnixSerialLine() override;

    bool open(const LineAddress &address, const LineSettings &settings) override;
    OpenError openError() const override { return m_openError; }
    void close() override;
    bool isOpen() const override { return m_fd >= 0; }
    bool configure(const LineSettings &settings) override;

    void write(QByteArrayView bytes) override;
    void flush() override;
    qint64 bytesToWrite() const override { return m_unwritten.size(); }
    int deviceQueue() override;

    QByteArray read(qint64 maxSize) override;
    qint64 bytesAvailable() const override;

    QString failureText() const override { return m_failureText; }
    QByteArray takeUnsent() override;

    // Why an open failed, from its errno.
    static OpenError::Reason openReason(int error);
    // The termios speed for a baud rate; nullopt for one the driver has no constant for.
    static std::optional<speed_t> speedOf(qint32 baud);

private:
    void handleReadable();
    void handleWritable();
    void fail(const QString &text);
    bool descriptorGone() const;

    int m_fd = -1;
    DeviceLock m_lock;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    // What write() was given and the device has not taken yet: handed over in one write per flush.
    QByteArray m_unwritten;
    QTimer m_flushTimer;
    OpenError m_openError;
    QString m_failureText;
    bool m_failed = false;
    bool m_driverCounts = true; // TIOCOUTQ says what the driver holds
    termios m_restore{};        // the device's settings before the open, put back at the close
    std::optional<LineSettings> m_applied;
};
