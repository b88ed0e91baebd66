#pragma once

#include "serialline.h"

#include <QElapsedTimer>
#include <QList>
#include <QTimer>
#include <deque>
#include <functional>
#include <limits>

// A serial line with no device behind it: a UART that takes what is written into its transmit buffer
// and puts it on the wire one character at a time at a set rate. It records what the wire carried and
// when, plays the instrument's replies, and fails on cue.
class FakeLine : public SerialLine {
    Q_OBJECT

public:
    // Plays the wire at the speed the line settings give (9600 baud 8N1: 960 characters a second).
    static constexpr double SettingsSpeed = 0;
    // A wire with no time per character; the control's wire model then counts none either. Any other
    // speed is the device's own: the control still reckons with the settings' speed.
    static constexpr double Instant = std::numeric_limits<double>::infinity();

    explicit FakeLine(double charactersPerSecond = Instant, QObject *parent = nullptr);

    // How the device behaves.
    double charactersPerSecond;
    int transmitBuffer = 4096; // what the driver takes before writes have to wait
    bool reportsQueue = true;  // a UART driver says what it holds; a pty does not
    // The device takes what is written this long after the write, as when the program's event loop hands
    // it over late on a busy machine; the wire runs from when it takes it.
    qint64 takeDelayNs = 0;
    // The write that would take the byte with this index (counting every byte ever written) fails: the
    // line fails and takes nothing from that byte on. Once.
    qint64 failAtByte = -1;
    // The write that takes the byte with this index succeeds, and the line fails from the event loop
    // afterwards, as a real port reports a write error: that byte and whatever was not taken yet never
    // reach the wire. Once.
    qint64 failAfterByte = -1;
    // The next opens fail like this (reason None: they succeed).
    SerialLine::OpenError nextOpenError;

    // Hooks: each open, each write() call (what it took), each close of an open line, each byte that
    // leaves the wire.
    std::function<void(const QString &address, const LineSettings &settings)> onOpen;
    std::function<void(const QByteArray &bytes)> onWrite;
    std::function<void()> onClose;
    std::function<void(char byte)> onWire;

    // The instrument sends.
    void receive(const QByteArray &bytes);
    // The bytes reach the device at `atNs` on the line's clock: read() has them from then on, whether or not
    // the event loop has come round to say so (readyRead follows from a timer, late on a busy machine).
    void receiveAt(const QByteArray &bytes, qint64 atNs);
    // The device fails as a pulled cable does; with `gone`, it cannot be opened until plugIn().
    void fail(bool gone = true);
    void plugIn() { m_gone = false; }
    // The wire stops carrying (the far end holds it), or carries on.
    void setStalled(bool stalled);

    // What the wire carried so far, and when (ns on the line's clock).
    QByteArray wire();
    QList<qint64> wireTimesNs();
    qint64 writtenTotal() const { return m_writtenTotal; }
    int opens() const { return m_opens; }
    qint64 nowNs() const { return m_clock.nsecsElapsed(); }

    // SerialLine
    bool open(const LineAddress &address, const LineSettings &settings) override;
    OpenError openError() const override { return m_openError; }
    void close() override;
    bool isOpen() const override { return m_open; }
    bool configure(const LineSettings &settings) override;
    void write(QByteArrayView bytes) override;
    qint64 bytesToWrite() const override { return m_pending.size(); }
    int deviceQueue() override;
    qint64 characterTimeNs(const LineSettings &settings) const override;
    QByteArray read(qint64 maxSize) override;
    qint64 bytesAvailable() const override;
    QString failureText() const override { return m_failureText; }

private:
    struct InFlight {
        char byte;
        qint64 doneNs;
    };
    void advance();
    void arrive() const;
    void take();
    void armWireTimer();
    qint64 characterNs() const;

    QElapsedTimer m_clock;
    QTimer m_takeTimer;
    QTimer m_wireTimer;
    bool m_open = false;
    bool m_failed = false;
    bool m_failing = false;
    bool m_gone = false;
    bool m_stalled = false;
    qint64 m_stalledAtNs = 0;
    int m_opens = 0;
    LineSettings m_settings;
    OpenError m_openError;
    QString m_failureText;
    QByteArray m_pending;                // written, not yet taken by the device
    std::deque<qint64> m_pendingSinceNs; // when each of those was written
    std::deque<InFlight> m_device;       // taken, not yet off the wire
    qint64 m_lastDoneNs = 0;
    QByteArray m_wire;
    QList<qint64> m_wireTimes;
    mutable QByteArray m_input;
    struct Arriving {
        qint64 atNs;
        QByteArray bytes;
    };
    mutable std::deque<Arriving> m_arriving; // sent by the instrument, not at the device yet
    QTimer m_arriveTimer;
    qint64 m_writtenTotal = 0;
};
