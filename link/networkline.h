#pragma once

#include "rfc2217session.h"
#include "serialline.h"

#include <QTcpSocket>
#include <QTimer>
#include <optional>

// A serial line reached through a serial device server: tcp://HOST:PORT carries the bytes as they are (the
// server's own settings must be the instrument's), rfc2217://HOST:PORT asks the server for the line
// settings and is ready only when it has confirmed each one (RFC 2217).
//
// Nothing here blocks: open() returns at once, the name lookup runs in Qt's lookup threads, and
// openFinished() follows within the deadlines below.
class NetworkLine : public SerialLine {
    Q_OBJECT

public:
    // QTcpSocket has no connect timeout of its own: a host that drops the connection request keeps it
    // waiting for the kernel's two minutes, a name server that does not answer for ten seconds or more.
    static constexpr int ConnectTimeoutMs = 5000;
    static constexpr int NegotiationTimeoutMs = 3000;
    // A raw server accepts before it knows whether it can serve: one whose port is in use, or that cannot
    // open its device, says so and closes at once. The line is ready once it has not done so for this long.
    static constexpr int RawSettleMs = 300;
    // A server that vanishes (switched off, cable pulled) sends no word: the kernel would keep taking data
    // and retransmitting for a quarter of an hour. Sent data unacknowledged for this long, or an idle
    // connection unanswered for as long, ends the line.
    static constexpr int DeadPeerTimeoutMs = 10000;
    // Bounded: a server that floods us waits in its own buffers, not in our memory.
    static constexpr qint64 ReadBufferSize = 64 * 1024;
    // Our answers to the server's Telnet commands wait in the socket while it does not read. Beyond this
    // nothing more is read from it, so nothing more is answered, until it has taken them: its own
    // buffers hold the rest, and data that waits behind them fails the line as a server that takes no
    // data (8021) does.
    static constexpr qint64 MaxUnsentAnswers = 16 * 1024;
    // Data goes to the socket a chunk at a time, so that bytesToWrite() and bytesWritten() count the
    // caller's bytes rather than the escaped ones.
    static constexpr qint64 WriteChunk = 1024;

    explicit NetworkLine(QObject *parent = nullptr);
    ~NetworkLine() override;

    bool open(const LineAddress &address, const LineSettings &settings) override;
    bool isOpening() const override { return m_stage == Stage::Connecting || m_stage == Stage::Negotiating; }
    OpenError openError() const override { return m_openError; }
    void close() override;
    bool isOpen() const override { return m_stage == Stage::Open; }
    bool configure(const LineSettings &settings) override;

    void write(QByteArrayView bytes) override;
    qint64 bytesToWrite() const override { return m_output.size() + m_inFlight.size(); }
    // What the kernel holds unsent or unacknowledged: a server that stops reading stops acknowledging.
    // Says nothing of what the server itself still holds for its serial port; only the wire model knows.
    int deviceQueue() override;

    QByteArray read(qint64 maxSize) override;
    qint64 bytesAvailable() const override { return m_input.size(); }

    QString failureText() const override { return m_failureText; }
    QByteArray takeUnsent() override;

    // Tests shorten the waits.
    void setTimeouts(int connectMs, int negotiationMs, int deadPeerMs = DeadPeerTimeoutMs);

private:
    // Negotiating: the RFC 2217 exchange, or a raw server's settling time.
    enum class Stage { Closed, Connecting, Negotiating, Open };

    void handleConnected();
    void handleReadyRead();
    void handleSocketBytesWritten();
    void handleError(QAbstractSocket::SocketError error);
    void handleDeadline();
    QString serverWords() const;
    void finishOpen();
    void failOpen(OpenError::Reason reason, const QString &text);
    void failLine(const QString &text);
    void pushOutput();
    bool peerHasClosed() const;
    void applyDeadPeerTimeout();

    QTcpSocket m_socket;
    QTimer m_deadline;
    LineAddress m_address;
    LineSettings m_settings;
    std::optional<Rfc2217Session> m_session;
    Stage m_stage = Stage::Closed;
    OpenError m_openError;
    QString m_failureText;
    bool m_failed = false;
    bool m_failing = false;
    bool m_opening = false; // inside open(): a failure is its result, not a signal
    int m_connectTimeoutMs = ConnectTimeoutMs;
    int m_negotiationTimeoutMs = NegotiationTimeoutMs;
    int m_deadPeerTimeoutMs = DeadPeerTimeoutMs;

    QByteArray m_input;
    QByteArray m_output;   // the caller's bytes not yet handed to the socket
    QByteArray m_inFlight; // the chunk the socket holds until it has gone to the kernel whole
    QByteArray m_unsent;   // what a failed line never handed on
};
