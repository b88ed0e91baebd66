#pragma once

#include "linesettings.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

class SerialLine;

// The serial communications control: one serial line to the instrument.
//
// Members keep the control's names (CommPort, Settings, PortOpen, Output, ...). A failing member throws
// Failure. Output never waits: it queues up to OutBufferSize characters, and a character counts as
// queued until the wire could have carried it (start, data, parity and stop bits at the baud rate),
// whatever the driver says. Callers that have more to send ask to be told when there is room again.
class MSComm : public QObject {
    Q_OBJECT

public:
    enum CommEvents : qint16 { comEvReceive = 2 };

    static constexpr int OutBufferSize = 512;
    static constexpr int InBufferSize = 1024;
    // How long the line may take nothing while characters wait before it counts as stalled.
    static constexpr int DefaultWriteTimeoutMs = 5000;

    // The line is the platform's serial port unless another is given.
    explicit MSComm(QObject *parent = nullptr);
    explicit MSComm(std::unique_ptr<SerialLine> line, QObject *parent = nullptr);
    ~MSComm() override;

    void setCommPort(qint16 port);
    qint16 CommPort() const { return m_commPort; }

    // "baud,parity,data,stop", e.g. "9600,N,8,1".
    void setSettings(const QString &settings);
    QString Settings() const { return m_settings; }

    void setHandshaking(qint32 handshaking);
    qint32 Handshaking() const { return m_lineSettings.handshaking; }

    void setInputLen(qint16 len);
    qint16 InputLen() const { return m_inputLen; }

    void setPortOpen(bool open);
    bool PortOpen() const { return m_open; }

    // Queues the characters, one byte each (Latin-1), all or none. Throws when they do not fit the
    // output queue (8022), when the line stalled (8021) or failed (8020). After a failure the same
    // device is opened again first, if it is back.
    void setOutput(const QString &text);
    // Characters not yet carried by the wire: the larger of what Qt and the driver still hold and what
    // the wire's own pace says is still on its way.
    int OutBufferCount() const;

    // Returns and removes up to InputLen waiting characters (all when InputLen is 0).
    QString Input();
    int InBufferCount() const { return int(m_input.size()); }

    qint16 CommEvent() const { return m_commEvent; }

    // The device path the current CommPort maps to (empty when unmapped).
    QString devicePath() const;

    void setWriteTimeout(int ms) { m_writeTimeoutMs = ms; }
    int writeTimeout() const { return m_writeTimeoutMs; }

    // Asks for one OutBufferLow signal as soon as OutBufferCount() is at most `count` (0: the wire has
    // carried everything), or the line has failed or stalled. A new request replaces the old one.
    void notifyOutBufferAtMost(int count);
    void cancelOutBufferNotice();
    // Throws the failure the line is in: failed (8020, after trying to open the device again) or
    // stalled (8021). For callers that wait for the line instead of writing to it.
    void throwIfLineFailed();
    // True when Output would throw 8020 or 8021 rather than for want of room.
    bool lineInTrouble() const;

signals:
    void OnComm();
    void OutBufferLow();

private:
    void openLine();
    void closeLine();
    void handleBytesWritten();
    void handleLineFailed();
    void checkOutput();
    void armOutputTimer(int count);
    bool stalled() const;
    void handleReadyRead();
    void deliverInput();
    qint64 nowNs() const { return m_clock.nsecsElapsed(); }
    int onTheWire() const;

    std::unique_ptr<SerialLine> m_line;
    QString m_openedPath;
    qint16 m_commPort = 1;
    QString m_settings = QStringLiteral("9600,N,8,1");
    LineSettings m_lineSettings;
    qint16 m_inputLen = 1;
    qint16 m_commEvent = 0;
    bool m_open = false;
    int m_writeTimeoutMs = DefaultWriteTimeoutMs;

    // The wire model: when the last character accepted by Output will have left the wire.
    QElapsedTimer m_clock;
    qint64 m_characterNs = 0;
    qint64 m_wireFreeAtNs = 0;
    // What the driver said it held, asked once per wake-up.
    int m_deviceQueue = 0;
    // The stall clock: when the count last fell (or was 0).
    mutable int m_lastCount = 0;
    mutable qint64 m_progressAtNs = 0;

    bool m_lineFailed = false;
    QString m_lineFailureText;

    int m_noticeAt = -1;
    QTimer m_outputTimer;

    QByteArray m_input;
    QTimer m_deliverTimer;
    bool m_delivering = false;
};
