#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

class QSerialPort;

// The serial communications control: one serial line to the instrument.
//
// Members keep the control's names (CommPort, Settings, PortOpen, Output, ...). A failing member throws
// Failure. The virtual members let tests put a fault-injecting control in its place.
class MSComm : public QObject {
    Q_OBJECT

public:
    enum CommEvents : qint16 { comEvReceive = 2 };

    static constexpr int OutBufferSize = 512;
    static constexpr int InBufferSize = 1024;
    // How long Output waits for a line that takes nothing before it gives up.
    static constexpr int DefaultWriteTimeoutMs = 5000;

    explicit MSComm(QObject *parent = nullptr);
    ~MSComm() override;

    virtual void setCommPort(qint16 port);
    qint16 CommPort() const { return m_commPort; }

    // "baud,parity,data,stop", e.g. "9600,N,8,1".
    virtual void setSettings(const QString &settings);
    QString Settings() const { return m_settings; }

    virtual void setHandshaking(qint32 handshaking);
    qint32 Handshaking() const { return m_handshaking; }

    virtual void setInputLen(qint16 len);
    qint16 InputLen() const { return m_inputLen; }

    virtual void setPortOpen(bool open);
    virtual bool PortOpen() const;

    // Sends the characters in order, one byte each (Latin-1). Blocks while the output queue is full,
    // without running the event loop; throws on a dead or stalled line.
    virtual void setOutput(const QString &text);
    // Characters not yet on the line: those waiting in the output queue and those the driver still holds.
    virtual int OutBufferCount() const;

    // Returns and removes up to InputLen waiting characters (all when InputLen is 0).
    virtual QString Input();
    int InBufferCount() const { return int(m_input.size()); }

    qint16 CommEvent() const { return m_commEvent; }

    // The device path the current CommPort maps to (empty when unmapped).
    QString devicePath() const;

    void setWriteTimeout(int ms) { m_writeTimeoutMs = ms; }
    int writeTimeout() const { return m_writeTimeoutMs; }

signals:
    void OnComm();

protected:
    // Characters the driver holds but has not yet sent; virtual so tests can play a UART.
    virtual int driverQueue() const;
    // For fault-injecting subclasses that stand in for the device entirely.
    void receiveForTest(const QByteArray &bytes);

private:
    struct LineSettings {
        qint32 baud;
        char parity;
        int dataBits;
        int stopBits;
    };
    static LineSettings parseSettings(const QString &settings);
    void applySettings();
    void openPort();
    void closePort();
    void pushOut();
    void waitForRoom();
    void throwIfLineFailed();
    void handleReadyRead();
    void handleError(int error);
    bool lineHungUp() const;
    void releaseFailedDevice();
    void deliverInput();

    QSerialPort *m_port;
    QString m_openedPath;
    qint16 m_commPort = 1;
    QString m_settings = QStringLiteral("9600,N,8,1");
    qint32 m_handshaking = 0;
    qint16 m_inputLen = 1;
    qint16 m_commEvent = 0;
    bool m_open = false;
    QByteArray m_input;
    bool m_deliveryQueued = false;
    bool m_delivering = false;
    int m_lineError = 0;
    QString m_lineErrorText;
    int m_writeTimeoutMs = DefaultWriteTimeoutMs;
    mutable int m_lastOutCount = 0;
    mutable QElapsedTimer m_outProgress;
};
