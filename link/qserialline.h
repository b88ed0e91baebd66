#pragma once

#include "deviceaccess.h"
#include "serialline.h"

#include <QSerialPort>
#include <QTimer>
#include <optional>

// The program's serial line: a QSerialPort, with what Qt does not say read from the descriptor.
class QSerialLine : public SerialLine {
    Q_OBJECT

public:
    explicit QSerialLine(QObject *parent = nullptr);
    ~QSerialLine() override;

    bool open(const LineAddress &address, const LineSettings &settings) override;
    OpenError openError() const override { return m_openError; }
    void close() override;
    bool isOpen() const override { return m_port.isOpen(); }
    bool configure(const LineSettings &settings) override;

    void write(QByteArrayView bytes) override;
    void flush() override;
    qint64 bytesToWrite() const override { return m_unflushed.size() + m_port.bytesToWrite(); }
    int deviceQueue() override;

    QByteArray read(qint64 maxSize) override { return m_port.read(maxSize); }
    qint64 bytesAvailable() const override { return m_port.bytesAvailable(); }

    QString failureText() const override { return m_failureText; }
    QByteArray takeUnsent() override;

    // Whether the serial device can be opened right now, opened and closed at once; or, when it cannot,
    // whether it is this user who may not.
    static DeviceProbe probe(const QString &device);
    // Why Qt could not open a device: its error code, and where that covers several cases, the errno of
    // an open of our own. Never the words, which are translated.
    static OpenError::Reason openReason(QSerialPort::SerialPortError error, int systemError);

    // What Qt may hold of received data before the device has to wait for us.
    static constexpr qint64 ReadBufferSize = 64 * 1024;

private:
    void handleError(QSerialPort::SerialPortError error);
    bool descriptorGone() const;

    QSerialPort m_port;
    // What write() was given and the device not yet: one write per flush, not per character.
    QByteArray m_unflushed;
    QTimer m_flushTimer;
    OpenError m_openError;
    QString m_failureText;
    bool m_failed = false;
    bool m_configuring = false;
    std::optional<LineSettings> m_applied; // what the open line was last set to
};
