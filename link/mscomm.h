#pragma once

#include "failure.h"
#include "lineaddress.h"
#include "linesettings.h"
#include "port.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

class SerialLine;

// The serial communications control: one line to the instrument.
//
// Members keep the control's names (CommPort, Settings, PortOpen, Output, ...). A failing member throws
// Failure. The port is a COM number, which the port map turns into an address at each open, or an
// address given as it is; the line factory makes the line the address needs. Output never waits: it
// queues up to OutBufferSize characters, and a character counts as queued until the wire could have
// carried it (start, data, parity and stop bits at the baud rate), whatever the driver says. Callers
// that have more to send ask to be told when there is room again.
//
// A line that fails stays failed: every Output and wait reports it until the caller reopens it, so
// nothing goes on silently after characters were lost.
//
// A serial device opens within PortOpen = True. A line that has to connect first (a device server on the
// network) does not block the caller: PortOpen stays False and portOpening() True until OpenFinished, and
// then PortOpen says whether it opened, throwIfOpenFailed() why not. recoverLine() on such a line goes
// the same way.
class MSComm : public QObject {
    Q_OBJECT

public:
    enum CommEvents : qint16 { comEvReceive = 2 };

    static constexpr int OutBufferSize = 512;
    static constexpr int InBufferSize = 1024;
    // How long the line may take nothing while characters wait before it counts as stalled.
    static constexpr int DefaultWriteTimeoutMs = 5000;

    // Each open makes the line its address needs.
    explicit MSComm(QObject *parent = nullptr);
    // One line for whatever address is opened: tests put a fake here. Without one, as above.
    explicit MSComm(std::unique_ptr<SerialLine> line, QObject *parent = nullptr);
    ~MSComm() override;

    void setCommPort(qint16 port);
    qint16 CommPort() const { return m_port.number; }
    // The port by number or by address; CommPort reads 0 for one named by its address.
    void setPort(const Port &port);
    const Port &port() const { return m_port; }

    // "baud,parity,data,stop", e.g. "9600,N,8,1".
    void setSettings(const QString &settings);
    QString Settings() const { return m_settings; }

    void setHandshaking(qint32 handshaking);
    qint32 Handshaking() const { return m_lineSettings.handshaking; }

    void setInputLen(qint16 len);
    qint16 InputLen() const { return m_inputLen; }

    void setPortOpen(bool open);
    bool PortOpen() const { return m_open; }
    // An open (or a Retry's reopen) that has not finished yet.
    bool portOpening() const { return m_opening || m_reopening; }
    // Throws why the last open that finished later failed, once.
    void throwIfOpenFailed();

    // Queues the characters, one byte each (Latin-1), all or none. Throws when they do not fit the
    // output queue (8022), when the line stalled (8021) or failed (8020).
    void setOutput(const QString &text);
    // The same for one character, without building a text for it: the stream's one Output per character.
    void setOutput(char character);
    // Characters not yet carried by the wire: the larger of what Qt and the driver still hold and what
    // the wire's own pace says is still on its way.
    int OutBufferCount() const;
    // True when `count` more characters fit the output queue now. Looks at the clock only when the
    // count last seen, plus what was queued since, says they might not: the stream asks once per
    // character.
    bool hasRoomFor(int count) const;

    // Returns and removes up to InputLen waiting characters (all when InputLen is 0).
    QString Input();
    int InBufferCount() const { return int(m_input.size()); }

    qint16 CommEvent() const { return m_commEvent; }

    // The address the port leads to: the one opened while open, else where the port map says now.
    QString address() const;

    void setWriteTimeout(int ms) { m_writeTimeoutMs = ms; }
    int writeTimeout() const { return m_writeTimeoutMs; }

    // Asks for one OutBufferLow signal as soon as OutBufferCount() is at most `count` (0: the wire has
    // carried everything), or the line has failed or stalled. A new request replaces the old one.
    void notifyOutBufferAtMost(int count);
    void cancelOutBufferNotice();
    // Throws the failure the line is in: failed (8020) or stalled (8021). For callers that wait for the
    // line instead of writing to it.
    void throwIfLineFailed();
    // True when Output would throw 8020 or 8021 rather than for want of room.
    bool lineInTrouble() const;
    bool lineFailed() const { return m_open && m_lineFailed; }
    // The operator's Retry: a failed line is opened again at the same address with the same settings
    // (throws when it is not back), a stalled one gets a whole timeout again. What the failed line was
    // given but certainly never sent goes out first on the line opened again.
    void recoverLine();

    // When the wire will have carried every character queued so far, by the wire model, in nanoseconds
    // from now (0 when it has).
    qint64 wireBusyForNs() const;
    // How long one character takes on the open line's wire (0 on a line the model does not pace).
    qint64 characterTimeNs() const { return m_characterNs; }
    // How long after the line is empty (by the model and by the driver) the instrument may still be
    // getting the last character: one character; the time a busy machine takes between the write and the
    // far end (beside two busy loops on two cores, bytes written to a pseudo-terminal reached its reader
    // up to 36 ms after the write); and through a device server the time the server takes to pass them on.
    qint64 deliveryMarginNs() const;
    static constexpr qint64 BusyMachineMarginNs = 50'000'000;
    static constexpr qint64 ServerForwardingMarginNs = 25'000'000;
    // Asks the driver now what it still holds, for a decision that must not start before it is empty.
    void askDriverQueue();
    // Hands what Output queued to the device now, rather than at the next turn of the event loop.
    void flush();
    // Characters Output queued that the device has not taken yet.
    qint64 bytesUnwritten() const;
    // Hands every received character that waits to OnComm now, rather than at the next turn of the event
    // loop: for a decision that must count all that has arrived.
    void deliverWaitingInput();

signals:
    void OnComm();
    void OutBufferLow();
    // The line failed; the next Output or wait reports why.
    void LineFailed();
    // An open that finished later has finished, either way.
    void OpenFinished();

private:
    void useLine(std::unique_ptr<SerialLine> line);
    void output(QByteArrayView bytes);
    void openLine();
    void lineReady();
    void handleOpenFinished();
    void sendAgain(const QByteArray &unsent);
    void closeLine();
    void handleBytesWritten(qint64 count);
    void handleLineFailed();
    void checkOutput();
    void armOutputTimer(int count);
    bool stalled() const;
    void handleReadyRead();
    void deliverInput();
    qint64 nowNs() const { return m_seenNs = m_clock.nsecsElapsed(); }
    int onTheWire() const;

    std::unique_ptr<SerialLine> m_line;
    std::unique_ptr<SerialLine> m_retired;
    bool m_fixedLine = false;
    Port m_port = Port::com(1);
    LineAddress m_opened;
    QString m_settings = QStringLiteral("9600,N,8,1");
    LineSettings m_lineSettings;
    qint16 m_inputLen = 1;
    qint16 m_commEvent = 0;
    bool m_open = false;
    bool m_opening = false;
    bool m_reopening = false;
    std::optional<Failure> m_openFailure;
    QByteArray m_resend; // what the failed line never sent, for the line opened again
    int m_writeTimeoutMs = DefaultWriteTimeoutMs;

    // The wire model: when the last character accepted by Output will have left the wire.
    QElapsedTimer m_clock;
    mutable qint64 m_seenNs = 0; // the clock as last read
    qint64 m_characterNs = 0;
    qint64 m_wireFreeAtNs = 0;
    qint64 m_deviceFreeAtNs = 0; // the same, counted from when the device took each write
    // What the driver said it held, asked once per wake-up.
    int m_deviceQueue = 0;
    // At least OutBufferCount() now: the count last computed plus what Output queued since. Anything
    // that can raise the count otherwise (the model pushed later, the driver asked) forgets it.
    mutable int m_countBound = 0;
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
