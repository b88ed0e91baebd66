#include "mscomm.h"

#include "failure.h"
#include "linefactory.h"
#include "portmap.h"
#include "serialerrors.h"

#include <algorithm>
#include <utility>

namespace {

constexpr qint64 NsPerMs = 1000000;
// The bound on the count, forgotten: the next look computes it.
constexpr int UnknownCount = 1 << 30;
// While the driver or Qt holds more than the wire model accounts for, look again this often.
constexpr qint64 MinLookNs = 2 * NsPerMs;
constexpr qint64 MaxLookNs = 50 * NsPerMs;

} // namespace

MSComm::MSComm(QObject *parent) : QObject(parent) {
    m_clock.start();
    m_outputTimer.setSingleShot(true);
    m_outputTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_outputTimer, &QTimer::timeout, this, &MSComm::checkOutput);
    m_deliverTimer.setSingleShot(true);
    m_deliverTimer.setInterval(0);
    connect(&m_deliverTimer, &QTimer::timeout, this, &MSComm::deliverInput);
}

MSComm::MSComm(std::unique_ptr<SerialLine> line, QObject *parent) : MSComm(parent) {
    if (line) {
        useLine(std::move(line));
        m_fixedLine = true;
    }
}

MSComm::~MSComm() {
    closeLine();
}

void MSComm::useLine(std::unique_ptr<SerialLine> line) {
    // The old line may be the one whose signal brought us here (a port test's open that finished and
    // started the upload): it stays, silent, until the next line or the control itself goes.
    if (m_line) {
        m_line->disconnect(this);
        m_retired = std::move(m_line);
    }
    m_line = std::move(line);
    m_line->setParent(nullptr);
    connect(m_line.get(), &SerialLine::readyRead, this, &MSComm::handleReadyRead);
    connect(m_line.get(), &SerialLine::bytesWritten, this, &MSComm::handleBytesWritten);
    connect(m_line.get(), &SerialLine::failed, this, &MSComm::handleLineFailed);
    connect(m_line.get(), &SerialLine::openFinished, this, &MSComm::handleOpenFinished);
}

QString MSComm::address() const {
    return m_open ? m_opened.text : m_port.resolvedAddress();
}

qint64 MSComm::deliveryMarginNs() const {
    return m_characterNs + BusyMachineMarginNs +
           (m_open && m_opened.isNetwork() ? ServerForwardingMarginNs : 0);
}

void MSComm::askDriverQueue() {
    m_deviceQueue = m_open && m_line->isOpen() ? m_line->deviceQueue() : 0;
    m_countBound = UnknownCount;
}

void MSComm::setCommPort(qint16 port) {
    setPort(Port::com(port));
}

void MSComm::setPort(const Port &port) {
    if (m_open || portOpening())
        throw Failure(Failure::PortAlreadyOpen, QStringLiteral("Port already open"));
    m_port = port;
}

void MSComm::setSettings(const QString &settings) {
    LineSettings parsed = LineSettings::parse(settings);
    parsed.handshaking = m_lineSettings.handshaking;
    m_settings = settings;
    m_lineSettings = parsed;
    if (m_open && m_line && m_line->isOpen()) {
        m_line->configure(m_lineSettings);
        m_characterNs = m_line->characterTimeNs(m_lineSettings);
    }
}

void MSComm::setHandshaking(qint32 handshaking) {
    if (handshaking < 0 || handshaking > 3)
        throw Failure(Failure::InvalidPropertyValue,
                      QStringLiteral("Invalid handshaking value %1: expected 0 to 3.").arg(handshaking));
    m_lineSettings.handshaking = handshaking;
    if (m_open && m_line && m_line->isOpen())
        m_line->configure(m_lineSettings);
}

void MSComm::setInputLen(qint16 len) {
    if (len < 0)
        throw Failure(Failure::InvalidPropertyValue, QStringLiteral("Invalid input length %1.").arg(len));
    m_inputLen = len;
}

void MSComm::setPortOpen(bool open) {
    if (open) {
        if (m_open || portOpening())
            throw Failure(Failure::PortAlreadyOpen, QStringLiteral("Port already open"));
        m_openFailure.reset();
        const QString text = m_port.resolvedAddress();
        const LineAddress address = LineAddress::parse(text);
        if (!m_fixedLine) {
            std::unique_ptr<SerialLine> line = LineFactory::create(address);
            if (!line)
                throw SerialErrors::notAPort(m_port, text);
            closeLine();
            useLine(std::move(line));
        } else if (address.kind == LineAddress::Kind::None ||
                   address.kind == LineAddress::Kind::Unsupported) {
            throw SerialErrors::notAPort(m_port, text);
        }
        m_opened = address;
        openLine();
        if (m_line->isOpening()) {
            m_opening = true;
            return;
        }
        m_open = true;
    } else {
        closeLine();
        m_open = false;
        m_openFailure.reset();
    }
}

void MSComm::throwIfOpenFailed() {
    if (!m_openFailure)
        return;
    const Failure failure = *m_openFailure;
    m_openFailure.reset();
    throw failure;
}

void MSComm::openLine() {
    if (!m_line->open(m_opened, m_lineSettings))
        throw SerialErrors::openFailure(m_port, m_opened.text, m_line->openError());
    if (!m_line->isOpening())
        lineReady();
}

void MSComm::handleOpenFinished() {
    if (!portOpening())
        return;
    const bool reopening = m_reopening;
    m_opening = m_reopening = false;
    if (m_line->isOpen()) {
        lineReady();
        if (reopening) {
            sendAgain(std::exchange(m_resend, {}));
        } else {
            m_open = true;
        }
    } else {
        // A Retry that finds the server still away leaves the line failed, and what it never sent kept,
        // for the next Retry.
        m_openFailure = SerialErrors::openFailure(m_port, m_opened.text, m_line->openError());
    }
    emit OpenFinished();
}

void MSComm::lineReady() {
    m_input.clear();
    m_lineFailed = false;
    m_lineFailureText.clear();
    m_characterNs = m_line->characterTimeNs(m_lineSettings);
    m_wireFreeAtNs = m_deviceFreeAtNs = nowNs();
    m_deviceQueue = 0;
    m_lastCount = 0;
    m_countBound = UnknownCount;
    m_progressAtNs = nowNs();
}

void MSComm::closeLine() {
    if (m_line)
        m_line->close();
    m_opening = m_reopening = false;
    m_resend.clear();
    m_input.clear();
    m_lineFailed = false;
    m_lineFailureText.clear();
    m_deviceQueue = 0;
    m_countBound = UnknownCount;
    m_wireFreeAtNs = m_deviceFreeAtNs = nowNs();
    m_noticeAt = -1;
    m_outputTimer.stop();
    m_deliverTimer.stop();
}

int MSComm::onTheWire() const {
    const qint64 remaining = m_wireFreeAtNs - nowNs();
    if (m_characterNs <= 0 || remaining <= 0)
        return 0;
    return int((remaining + m_characterNs - 1) / m_characterNs);
}

int MSComm::OutBufferCount() const {
    if (!m_open)
        return 0;
    const qint64 held = (m_line->isOpen() ? m_line->bytesToWrite() : 0) + m_deviceQueue;
    const int count = std::max(int(held), onTheWire());
    // The line counts as moving while the count falls or is 0; a stall is measured from the last such
    // moment, whoever was looking.
    if (count == 0 || count < m_lastCount)
        m_progressAtNs = nowNs();
    m_lastCount = count;
    m_countBound = count;
    return count;
}

bool MSComm::hasRoomFor(int count) const {
    if (!m_open)
        return false;
    return m_countBound + count <= OutBufferSize || OutBufferCount() + count <= OutBufferSize;
}

qint64 MSComm::wireBusyForNs() const {
    return m_open ? std::max<qint64>(0, m_wireFreeAtNs - nowNs()) : 0;
}

bool MSComm::stalled() const {
    return OutBufferCount() > 0 && nowNs() - m_progressAtNs >= qint64(m_writeTimeoutMs) * NsPerMs;
}

bool MSComm::lineInTrouble() const {
    return m_open && (m_lineFailed || stalled());
}

void MSComm::throwIfLineFailed() {
    if (!m_open)
        throw Failure(Failure::PortNotOpen, QStringLiteral("Operation valid only when the port is open"));
    if (m_lineFailed)
        throw SerialErrors::lineFailure(m_port, m_opened.text, m_lineFailureText);
    if (stalled()) {
        // Said once per stall: whoever retries gets the line a whole timeout again.
        m_progressAtNs = nowNs();
        throw SerialErrors::stallFailure(m_port, m_writeTimeoutMs, m_opened.text);
    }
}

void MSComm::recoverLine() {
    if (!m_open)
        return;
    m_progressAtNs = nowNs();
    if (!m_lineFailed)
        return;
    if (m_reopening)
        return;
    // The cable may be back: the same address with the same settings, or the same failure again.
    m_resend += m_line->takeUnsent();
    m_line->close();
    const QString text = m_lineFailureText;
    try {
        openLine();
    } catch (const Failure &) {
        m_lineFailed = true;
        m_lineFailureText = text;
        // A device server that is still away says why; a serial device, that its line is still gone.
        if (m_opened.isNetwork())
            throw;
        throw SerialErrors::lineFailure(m_port, m_opened.text, text);
    }
    if (m_line->isOpening()) {
        // Still failed until the connection is back: nothing goes out meanwhile.
        m_lineFailed = true;
        m_lineFailureText = text;
        m_reopening = true;
        return;
    }
    sendAgain(std::exchange(m_resend, {}));
}

void MSComm::sendAgain(const QByteArray &unsent) {
    // Accepted by Output once already, and never more than its queue holds.
    if (unsent.isEmpty())
        return;
    m_wireFreeAtNs = std::max(m_wireFreeAtNs, nowNs()) + unsent.size() * m_characterNs;
    m_countBound = UnknownCount;
    m_line->write(unsent);
}

void MSComm::setOutput(const QString &text) {
    output(text.toLatin1());
}

void MSComm::setOutput(char character) {
    output(QByteArrayView(&character, 1));
}

void MSComm::output(QByteArrayView bytes) {
    if (!m_open)
        throw Failure(Failure::PortNotOpen, QStringLiteral("Operation valid only when the port is open"));
    // What the device had not taken when it failed is lost: going on would leave a gap in the stream.
    if (m_lineFailed)
        throwIfLineFailed();
    if (bytes.isEmpty())
        return;
    if (!hasRoomFor(int(bytes.size()))) {
        const int count = OutBufferCount();
        if (stalled())
            throwIfLineFailed();
        throw Failure(Failure::OutputBufferFull,
                      QStringLiteral("The output buffer of %1 is full: %2 characters wait for the line, and "
                                     "%3 more do not fit in %4.")
                          .arg(m_port.name())
                          .arg(count)
                          .arg(bytes.size())
                          .arg(OutBufferSize));
    }
    m_countBound += int(bytes.size());
    // The wire model counts from now: the line hands the bytes to the device at the next turn of the event
    // loop (or a flush), and until then they count as held anyway. While the model is ahead of the clock
    // as last read, as it is all through a stream, the clock is not read again for each character: should
    // the wire have gone idle meanwhile, the write that hands these bytes over counts them from its own
    // time (handleBytesWritten).
    const qint64 from = m_wireFreeAtNs > m_seenNs ? m_wireFreeAtNs : std::max(m_wireFreeAtNs, nowNs());
    m_wireFreeAtNs = from + bytes.size() * m_characterNs;
    m_line->write(bytes);
    if (m_lineFailed)
        throwIfLineFailed();
}

void MSComm::flush() {
    if (m_open && m_line->isOpen() && !m_lineFailed)
        m_line->flush();
}

qint64 MSComm::bytesUnwritten() const {
    return m_open && m_line->isOpen() && !m_lineFailed ? m_line->bytesToWrite() : 0;
}

void MSComm::notifyOutBufferAtMost(int count) {
    // The caller stops here: what it queued goes to the device now, in one write.
    flush();
    m_noticeAt = std::max(0, count);
    // The signal never comes from inside this call: when it is due already, from the event loop at once;
    // otherwise when the wire will have carried enough.
    const int now = OutBufferCount();
    if (now <= m_noticeAt || lineInTrouble())
        m_outputTimer.start(0);
    else
        armOutputTimer(now);
}

void MSComm::cancelOutBufferNotice() {
    m_noticeAt = -1;
    m_outputTimer.stop();
}

void MSComm::handleBytesWritten(qint64 count) {
    // The model counts from Output, but the device got these bytes only now, maybe after a busy turn of
    // the event loop, and behind what it took before and still carries: they cannot leave the wire
    // before that.
    if (m_open && count > 0 && m_characterNs > 0) {
        m_deviceFreeAtNs = std::max(m_deviceFreeAtNs, nowNs()) + count * m_characterNs;
        m_wireFreeAtNs = std::max(m_wireFreeAtNs, m_deviceFreeAtNs);
        m_countBound = UnknownCount;
    }
    // Only where the device taking them makes room (a line the model does not pace) is it worth another
    // look now.
    if (m_noticeAt >= 0 && OutBufferCount() <= m_noticeAt)
        m_outputTimer.start(0);
}

void MSComm::handleLineFailed() {
    if (m_lineFailed)
        return;
    m_lineFailed = true;
    m_lineFailureText = m_line->failureText();
    // Qt keeps reporting a dead line from the event loop until it is closed. The control stays open for
    // its caller, who learns of the failure from the next operation.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_lineFailed && !m_reopening)
                m_line->close();
        },
        Qt::QueuedConnection);
    if (m_noticeAt >= 0)
        m_outputTimer.start(0);
    emit LineFailed();
}

void MSComm::checkOutput() {
    if (m_noticeAt < 0)
        return;
    // The driver's queue is asked once per wake-up, not per character.
    askDriverQueue();
    const int count = OutBufferCount();
    if (count <= m_noticeAt || lineInTrouble()) {
        m_noticeAt = -1;
        emit OutBufferLow();
        return;
    }
    armOutputTimer(count);
}

void MSComm::armOutputTimer(int count) {
    const qint64 now = nowNs();
    qint64 wakeAt;
    const bool modelDecides = m_characterNs > 0 && onTheWire() >= m_line->bytesToWrite() + m_deviceQueue;
    if (modelDecides) {
        // The wire carries one character per m_characterNs: wake when enough of them have left.
        wakeAt = m_wireFreeAtNs - qint64(m_noticeAt) * m_characterNs;
    } else {
        // The driver or Qt holds more than the model says; it sends no word when it drains.
        wakeAt = now + std::clamp(qint64(count - m_noticeAt) * m_characterNs, MinLookNs, MaxLookNs);
    }
    wakeAt = std::min(wakeAt, m_progressAtNs + qint64(m_writeTimeoutMs) * NsPerMs);
    const qint64 ms = std::max<qint64>(1, (wakeAt - now + NsPerMs - 1) / NsPerMs);
    m_outputTimer.start(int(std::min<qint64>(ms, m_writeTimeoutMs + 1)));
}

QString MSComm::Input() {
    const qsizetype n = m_inputLen == 0 ? m_input.size() : qMin<qsizetype>(m_inputLen, m_input.size());
    const QString text = QString::fromLatin1(m_input.constData(), n);
    m_input.remove(0, n);
    return text;
}

void MSComm::deliverWaitingInput() {
    if (!m_open || m_delivering)
        return;
    m_deliverTimer.stop();
    deliverInput();
}

void MSComm::handleReadyRead() {
    // Received characters are announced from the event loop, never from inside Output.
    if (!m_delivering && !m_deliverTimer.isActive())
        m_deliverTimer.start();
}

void MSComm::deliverInput() {
    if (m_delivering)
        return;
    m_delivering = true;
    const auto topUp = [this] {
        if (m_line->isOpen() && m_input.size() < InBufferSize)
            m_input.append(m_line->read(InBufferSize - m_input.size()));
    };
    topUp();
    // One event per character while characters remain unread, a bounded slice per turn of the event loop
    // so a flood cannot hold the window. A handler that reads nothing ends the round.
    int budget = InBufferSize;
    bool handlerReads = true;
    while (!m_input.isEmpty() && budget > 0) {
        const qsizetype before = m_input.size();
        m_commEvent = comEvReceive;
        emit OnComm();
        --budget;
        if (m_input.size() == before) {
            handlerReads = false;
            break;
        }
        if (m_input.isEmpty())
            topUp();
    }
    m_delivering = false;
    const bool more = !m_input.isEmpty() || (m_line->isOpen() && m_line->bytesAvailable() > 0);
    if (more && handlerReads)
        m_deliverTimer.start();
}
