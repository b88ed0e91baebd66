#include "mscomm.h"

#include "failure.h"
#include "portmap.h"
#include "serialerrors.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>

#ifdef Q_OS_UNIX
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#endif

namespace {
// Short slices keep a stalled line responsive to errors without spinning.
constexpr int WaitSliceMs = 50;
// At 9600 baud the driver sends about 5 characters in this time.
constexpr int DriverSliceMs = 5;

QString durationText(int ms) {
    if (ms == 1000)
        return QStringLiteral("1 second");
    if (ms % 1000 == 0)
        return QStringLiteral("%1 seconds").arg(ms / 1000);
    return QStringLiteral("%1 ms").arg(ms);
}
} // namespace

MSComm::MSComm(QObject *parent) : QObject(parent), m_port(new QSerialPort(this)) {
    m_outProgress.start();
    // Qt's read buffer stays unbounded: once a bounded one is full, waitForBytesWritten() returns
    // without writing, so an instrument that talks while we stream would stall Output. At line
    // speed what piles up between two event-loop turns is small.
    m_port->setReadBufferSize(0);
    connect(m_port, &QSerialPort::readyRead, this, &MSComm::handleReadyRead);
    connect(m_port, &QSerialPort::errorOccurred, this,
            [this](QSerialPort::SerialPortError error) { handleError(error); });
}

MSComm::~MSComm() {
    closePort();
}

QString MSComm::devicePath() const {
    return PortMap::devicePath(m_commPort);
}

void MSComm::setCommPort(qint16 port) {
    if (PortOpen())
        throw Failure(Failure::PortAlreadyOpen, QStringLiteral("Port already open"));
    m_commPort = port;
}

MSComm::LineSettings MSComm::parseSettings(const QString &settings) {
    const auto bad = [&settings] {
        return Failure(
            Failure::InvalidPropertyValue,
            QStringLiteral("Invalid line settings \"%1\": expected baud,parity,data bits,stop bits, "
                           "for example 9600,N,8,1.")
                .arg(settings));
    };
    const QStringList parts = settings.split(QLatin1Char(','));
    if (parts.size() != 4)
        throw bad();
    bool ok = false;
    LineSettings ls{};
    ls.baud = parts[0].trimmed().toInt(&ok);
    if (!ok || ls.baud <= 0)
        throw bad();
    const QString parity = parts[1].trimmed().toUpper();
    if (parity.size() != 1 || !QStringLiteral("NEOMS").contains(parity))
        throw bad();
    ls.parity = parity.at(0).toLatin1();
    ls.dataBits = parts[2].trimmed().toInt(&ok);
    if (!ok || ls.dataBits < 5 || ls.dataBits > 8)
        throw bad();
    const QString stop = parts[3].trimmed();
    if (stop == QLatin1String("1"))
        ls.stopBits = 1;
    else if (stop == QLatin1String("1.5"))
        ls.stopBits = 3;
    else if (stop == QLatin1String("2"))
        ls.stopBits = 2;
    else
        throw bad();
    return ls;
}

void MSComm::setSettings(const QString &settings) {
    parseSettings(settings);
    m_settings = settings;
    if (m_port->isOpen())
        applySettings();
}

void MSComm::setHandshaking(qint32 handshaking) {
    if (handshaking < 0 || handshaking > 3)
        throw Failure(Failure::InvalidPropertyValue,
                      QStringLiteral("Invalid handshaking value %1: expected 0 to 3.").arg(handshaking));
    m_handshaking = handshaking;
    if (m_port->isOpen())
        applySettings();
}

void MSComm::setInputLen(qint16 len) {
    if (len < 0)
        throw Failure(Failure::InvalidPropertyValue, QStringLiteral("Invalid input length %1.").arg(len));
    m_inputLen = len;
}

void MSComm::applySettings() {
    const LineSettings ls = parseSettings(m_settings);
    m_port->setBaudRate(ls.baud);
    m_port->setDataBits(static_cast<QSerialPort::DataBits>(ls.dataBits));
    switch (ls.parity) {
    case 'E':
        m_port->setParity(QSerialPort::EvenParity);
        break;
    case 'O':
        m_port->setParity(QSerialPort::OddParity);
        break;
    case 'M':
        m_port->setParity(QSerialPort::MarkParity);
        break;
    case 'S':
        m_port->setParity(QSerialPort::SpaceParity);
        break;
    default:
        m_port->setParity(QSerialPort::NoParity);
        break;
    }
    m_port->setStopBits(static_cast<QSerialPort::StopBits>(ls.stopBits));
    m_port->setFlowControl(m_handshaking == 1   ? QSerialPort::SoftwareControl
                           : m_handshaking >= 2 ? QSerialPort::HardwareControl
                                                : QSerialPort::NoFlowControl);
}

bool MSComm::PortOpen() const {
    return m_open;
}

void MSComm::setPortOpen(bool open) {
    if (open) {
        if (m_open)
            throw Failure(Failure::PortAlreadyOpen, QStringLiteral("Port already open"));
        openPort();
        m_open = true;
    } else {
        closePort();
        m_open = false;
    }
}

void MSComm::openPort() {
    const QString path = devicePath();
    if (path.isEmpty())
        throw Failure(Failure::InvalidPort,
                      QStringLiteral("COM%1 is not a serial port of this computer.").arg(m_commPort));
    m_openedPath = path;
    m_port->setPortName(path);
    applySettings();
    if (!m_port->open(QIODevice::ReadWrite)) {
        const Failure failure =
            SerialErrors::openFailure(m_commPort, path, m_port->error(), m_port->errorString());
        m_port->clearError();
        throw failure;
    }
    m_input.clear();
    m_lineError = 0;
    m_lineErrorText.clear();
    m_lastOutCount = 0;
    m_outProgress.restart();
}

void MSComm::closePort() {
    if (m_port->isOpen()) {
        // Qt drops what it still holds on close; give the device one chance to take it.
        if (m_port->bytesToWrite() > 0 && m_lineError == 0) {
            m_port->waitForBytesWritten(0);
            m_port->clearError();
        }
        m_port->close();
    }
    m_port->clearError();
    m_input.clear();
    m_lineError = 0;
    m_lineErrorText.clear();
}

int MSComm::driverQueue() const {
#ifdef Q_OS_UNIX
    // What the driver holds but has not yet put on the wire. Without counting it, a UART's 4 KB
    // transmit buffer would let the upload run seconds ahead of the line and eat into the paced waits.
    // Ptys always report 0.
    int queued = 0;
    if (m_port->isOpen() && ::ioctl(int(m_port->handle()), TIOCOUTQ, &queued) == 0)
        return queued;
#endif
    return 0;
}

int MSComm::OutBufferCount() const {
    if (!m_port->isOpen())
        return 0;
    const int count = int(m_port->bytesToWrite()) + driverQueue();
    // The line counts as moving while the queue has room or shrinks; a stall is measured from the last
    // such moment, whoever was watching (Output, or a caller letting events through).
    if (count < OutBufferSize || count < m_lastOutCount)
        m_outProgress.restart();
    m_lastOutCount = count;
    return count;
}

void MSComm::throwIfLineFailed() {
    if (m_lineError == 0)
        return;
    releaseFailedDevice();
    const Failure failure = SerialErrors::lineFailure(
        m_commPort, m_openedPath, static_cast<QSerialPort::SerialPortError>(m_lineError), m_lineErrorText);
    throw failure;
}

bool MSComm::lineHungUp() const {
#ifdef Q_OS_UNIX
    pollfd pfd{int(m_port->handle()), POLLOUT, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL));
#else
    return false;
#endif
}

void MSComm::handleError(int error) {
    const auto e = static_cast<QSerialPort::SerialPortError>(error);
    if (e == QSerialPort::NoError || !m_port->isOpen() || m_lineError != 0)
        return;
    // A device that went away reads as end-of-file, and Qt names the error after whatever errno was
    // left over, often EAGAIN, which looks like a full buffer. The descriptor itself tells the truth.
    const bool hungUp = lineHungUp();
    if (!hungUp && !SerialErrors::isFatal(e, m_port->errorString()))
        return;
    m_lineError = error;
    m_lineErrorText = hungUp ? QStringLiteral("the device was disconnected") : m_port->errorString();
    // Qt keeps reporting a dead line from the event loop until the port is closed.
    QMetaObject::invokeMethod(this, &MSComm::releaseFailedDevice, Qt::QueuedConnection);
}

void MSComm::releaseFailedDevice() {
    // The control stays open for its caller, who learns of the failure from Output and closes it.
    if (m_lineError != 0 && m_port->isOpen()) {
        m_port->close();
        m_port->clearError();
    }
}

void MSComm::pushOut() {
    // Qt holds written data until the event loop runs; hand it to the device now if it takes it.
    if (m_port->bytesToWrite() > 0 && !m_port->waitForBytesWritten(0))
        m_port->clearError();
}

void MSComm::waitForRoom() {
    while (OutBufferCount() >= OutBufferSize) {
        if (m_port->bytesToWrite() > 0) {
            if (!m_port->waitForBytesWritten(WaitSliceMs))
                m_port->clearError();
        } else {
            // Only the driver holds data: Qt has nothing to wait on (its wait would block for the whole
            // slice and report a timeout), so doze briefly and look again.
            QThread::msleep(DriverSliceMs);
            if (lineHungUp())
                handleError(QSerialPort::ResourceError);
        }
        throwIfLineFailed();
        if (OutBufferCount() >= OutBufferSize && m_outProgress.elapsed() >= m_writeTimeoutMs)
            throw Failure(Failure::WriteTimeout,
                          QStringLiteral("The serial line on COM%1 took no data for %2. Check the cable "
                                         "and that the machine is switched on.")
                              .arg(m_commPort)
                              .arg(durationText(m_writeTimeoutMs)));
    }
}

void MSComm::setOutput(const QString &text) {
    if (!PortOpen())
        throw Failure(Failure::PortNotOpen, QStringLiteral("Operation valid only when the port is open"));
    throwIfLineFailed();
    const QByteArray bytes = text.toLatin1();
    for (const char byte : bytes) {
        waitForRoom();
        m_port->write(&byte, 1);
        pushOut();
        throwIfLineFailed();
    }
}

QString MSComm::Input() {
    const qsizetype n = m_inputLen == 0 ? m_input.size() : qMin<qsizetype>(m_inputLen, m_input.size());
    const QString text = QString::fromLatin1(m_input.constData(), n);
    m_input.remove(0, n);
    return text;
}

void MSComm::handleReadyRead() {
    // Received characters are announced from the event loop, never from inside Output.
    if (m_deliveryQueued)
        return;
    m_deliveryQueued = true;
    QMetaObject::invokeMethod(this, &MSComm::deliverInput, Qt::QueuedConnection);
}

void MSComm::receiveForTest(const QByteArray &bytes) {
    m_input.append(bytes);
    if (!m_deliveryQueued) {
        m_deliveryQueued = true;
        QMetaObject::invokeMethod(this, &MSComm::deliverInput, Qt::QueuedConnection);
    }
}

void MSComm::deliverInput() {
    m_deliveryQueued = false;
    if (m_delivering)
        return;
    m_delivering = true;
    if (m_port->isOpen() && m_input.size() < InBufferSize)
        m_input.append(m_port->read(InBufferSize - m_input.size()));
    // One event per character while characters remain unread; a handler that reads nothing
    // ends the round so we never loop forever.
    while (!m_input.isEmpty()) {
        const qsizetype before = m_input.size();
        m_commEvent = comEvReceive;
        emit OnComm();
        if (m_input.size() == before)
            break;
        if (m_input.isEmpty() && m_port->isOpen() && m_port->bytesAvailable() > 0)
            m_input.append(m_port->read(InBufferSize));
    }
    m_delivering = false;
    if (m_port->isOpen() && m_port->bytesAvailable() > 0)
        handleReadyRead();
}
