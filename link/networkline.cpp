#include "networkline.h"

#include "descriptors.h"

#include <QPointer>
#include <algorithm>
#include <cstring>
#include <utility>

#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

namespace {

QString secondsText(int ms) {
    return ms == 1000 ? QStringLiteral("1 second") : QStringLiteral("%1 seconds").arg(ms / 1000.0);
}

// How many of `chunk`'s last bytes make up at most `escapedTail` bytes of its form on the wire: the bytes the
// socket never wrote. A byte half written (an IAC without its double) counts as sent.
qsizetype unsentBytes(const QByteArray &chunk, qint64 escapedTail,
                      const std::optional<Rfc2217Session> &session) {
    qsizetype n = 0;
    qint64 escaped = 0;
    for (qsizetype i = chunk.size() - 1; i >= 0; --i) {
        const qint64 size = session ? session->encode(QByteArrayView(chunk.constData() + i, 1)).size() : 1;
        if (escaped + size > escapedTail)
            break;
        escaped += size;
        ++n;
    }
    return n;
}

} // namespace

NetworkLine::NetworkLine(QObject *parent) : SerialLine(parent) {
    m_deadline.setSingleShot(true);
    // A coarse timer may fire 5 % early, and the sentences say "within 5 seconds".
    m_deadline.setTimerType(Qt::PreciseTimer);
    m_socket.setReadBufferSize(ReadBufferSize);
    connect(&m_deadline, &QTimer::timeout, this, &NetworkLine::handleDeadline);
    connect(&m_socket, &QTcpSocket::connected, this, &NetworkLine::handleConnected);
    connect(&m_socket, &QTcpSocket::readyRead, this, &NetworkLine::handleReadyRead);
    connect(&m_socket, &QTcpSocket::bytesWritten, this, &NetworkLine::handleSocketBytesWritten);
    connect(&m_socket, &QTcpSocket::errorOccurred, this, &NetworkLine::handleError);
}

NetworkLine::~NetworkLine() {
    // No signal may reach a half-destroyed line from the socket's abort.
    m_socket.disconnect(this);
    m_socket.abort();
}

void NetworkLine::setTimeouts(int connectMs, int negotiationMs, int deadPeerMs) {
    m_connectTimeoutMs = connectMs;
    m_negotiationTimeoutMs = negotiationMs;
    m_deadPeerTimeoutMs = deadPeerMs;
}

bool NetworkLine::open(const LineAddress &address, const LineSettings &settings) {
    close();
    m_openError = {};
    m_failureText.clear();
    m_failed = false;
    m_unsent.clear();
    if (!address.isNetwork()) {
        m_openError = {OpenError::Reason::NotFound, QStringLiteral("not a network address")};
        return false;
    }
    m_address = address;
    m_settings = settings;
    m_stage = Stage::Connecting;
    m_deadline.start(m_connectTimeoutMs);
    // Nagle would hold a short command frame back until the one before it is acknowledged.
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_opening = true;
    m_socket.connectToHost(m_address.host, m_address.port);
    m_opening = false;
    // A numeric address that refuses at once fails inside the call: said as any failed open is.
    return m_stage != Stage::Closed;
}

void NetworkLine::close() {
    m_deadline.stop();
    m_stage = Stage::Closed;
    m_session.reset();
    m_socket.abort();
    m_input.clear();
    m_output.clear();
    m_inFlight.clear();
    m_failing = false;
}

bool NetworkLine::configure(const LineSettings &settings) {
    m_settings = settings;
    // A raw server keeps its own settings; a changed setting reaches an RFC 2217 server as a request.
    if (m_stage == Stage::Open && m_session && !m_failed)
        m_socket.write(m_session->changeSettings(settings));
    return true;
}

void NetworkLine::handleConnected() {
    if (m_stage != Stage::Connecting)
        return;
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    applyDeadPeerTimeout();
    m_stage = Stage::Negotiating;
    if (m_address.kind == LineAddress::Kind::Tcp) {
        m_deadline.start(RawSettleMs);
        return;
    }
    m_deadline.start(m_negotiationTimeoutMs);
    m_session.emplace(m_settings, m_address.server());
    m_socket.write(m_session->start());
}

void NetworkLine::finishOpen() {
    m_deadline.stop();
    m_stage = Stage::Open;
    // What the server sent before the line was ready (a banner, the instrument's stale bytes) belongs to
    // no upload.
    m_input.clear();
    const QPointer<NetworkLine> alive(this);
    emit openFinished();
    // Whoever heard it may have closed or dropped this line already.
    if (alive && m_stage == Stage::Open)
        pushOutput();
}

void NetworkLine::handleReadyRead() {
    if (m_stage == Stage::Closed || m_stage == Stage::Connecting)
        return;
    const qsizetype before = m_input.size();
    while (m_input.size() < ReadBufferSize && m_socket.bytesAvailable() > 0 &&
           m_socket.bytesToWrite() < MaxUnsentAnswers) {
        const QByteArray bytes = m_socket.read(ReadBufferSize - m_input.size());
        if (!m_session) {
            m_input += bytes;
            continue;
        }
        // The server's Telnet commands are answered here and never reach the data.
        const QByteArray replies = m_session->receive(bytes, m_input);
        if (!replies.isEmpty())
            m_socket.write(replies);
    }
    if (m_stage == Stage::Negotiating) {
        if (!m_session)
            return;
        if (m_session->state() == Rfc2217Session::State::Failed)
            failOpen(OpenError::Reason::SettingsRefused, m_session->failureText());
        else if (m_session->state() == Rfc2217Session::State::Ready)
            finishOpen();
        return;
    }
    // A FLOWCONTROL-RESUME lets the queue go on.
    pushOutput();
    if (m_input.size() > before)
        emit readyRead();
}

QByteArray NetworkLine::read(qint64 maxSize) {
    const QByteArray bytes = m_input.left(maxSize);
    m_input.remove(0, bytes.size());
    // What waited in the socket while our buffer was full.
    if (m_socket.bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &NetworkLine::handleReadyRead, Qt::QueuedConnection);
    return bytes;
}

void NetworkLine::write(QByteArrayView bytes) {
    m_output.append(bytes.data(), bytes.size());
    pushOutput();
}

void NetworkLine::pushOutput() {
    // One chunk at a time: when the socket's own buffer is empty, the chunk before it has gone to the
    // kernel whole, whatever its escaping made of it.
    if (m_stage != Stage::Open || m_failed || m_failing || !m_inFlight.isEmpty() || m_output.isEmpty() ||
        m_socket.bytesToWrite() > 0)
        return;
    if (m_session && m_session->outputSuspended())
        return;
    // A server that has said goodbye reads nothing more: its kernel would take the data and throw it away.
    // Kept here instead, the bytes go out again on the connection the operator's Retry makes. The failure
    // comes from the event loop, never from inside a write.
    if (peerHasClosed()) {
        m_failing = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_failing)
                    failLine(QStringLiteral("the server closed the connection"));
            },
            Qt::QueuedConnection);
        return;
    }
    m_inFlight = m_output.left(WriteChunk);
    m_output.remove(0, m_inFlight.size());
    m_socket.write(m_session ? m_session->encode(m_inFlight) : m_inFlight);
}

void NetworkLine::handleSocketBytesWritten() {
    // The server reads again: what it sent meanwhile may be read and answered now.
    if (m_socket.bytesAvailable() > 0 && m_socket.bytesToWrite() < MaxUnsentAnswers)
        QMetaObject::invokeMethod(this, &NetworkLine::handleReadyRead, Qt::QueuedConnection);
    if (m_socket.bytesToWrite() > 0)
        return;
    // The socket may have held only our answers to the server's Telnet commands: data waiting behind
    // them goes now.
    if (!m_inFlight.isEmpty()) {
        const qint64 taken = m_inFlight.size();
        m_inFlight.clear();
        emit bytesWritten(taken);
    }
    pushOutput();
}

bool NetworkLine::peerHasClosed() const {
#ifdef Q_OS_LINUX
    pollfd pfd{int(m_socket.socketDescriptor()), POLLRDHUP, 0};
    return pfd.fd >= 0 && ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR));
#else
    return false;
#endif
}

void NetworkLine::applyDeadPeerTimeout() {
#ifdef Q_OS_LINUX
    if (m_deadPeerTimeoutMs <= 0)
        return;
    const int fd = int(m_socket.socketDescriptor());
    const unsigned int userTimeout = unsigned(m_deadPeerTimeoutMs);
    // Keep-alive probes once a second after half the time idle; with TCP_USER_TIMEOUT set, the kernel
    // gives up when they go unanswered for that long too.
    const int idle = std::max(1, m_deadPeerTimeoutMs / 2000);
    const int interval = 1;
    const int count = std::max(1, m_deadPeerTimeoutMs / 2000);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

int NetworkLine::deviceQueue() {
#ifdef Q_OS_LINUX
    int queued = 0;
    if (m_stage == Stage::Open && m_socket.socketDescriptor() >= 0 &&
        ::ioctl(int(m_socket.socketDescriptor()), SIOCOUTQ, &queued) == 0)
        return queued;
#endif
    return 0;
}

QByteArray NetworkLine::takeUnsent() {
    return std::exchange(m_unsent, {});
}

void NetworkLine::handleDeadline() {
    if (m_stage == Stage::Negotiating) {
        if (m_session)
            failOpen(OpenError::Reason::SettingsNotConfirmed, m_session->timeoutText(m_negotiationTimeoutMs));
        else
            finishOpen();
    } else if (m_stage == Stage::Connecting) {
        if (m_socket.state() == QAbstractSocket::HostLookupState)
            failOpen(OpenError::Reason::HostNotFound,
                     QStringLiteral("no name server answered within ") + secondsText(m_connectTimeoutMs));
        else
            failOpen(OpenError::Reason::NoAnswer, secondsText(m_connectTimeoutMs));
    }
}

void NetworkLine::handleError(QAbstractSocket::SocketError error) {
    if (isOpening()) {
        switch (error) {
        case QAbstractSocket::HostNotFoundError:
            failOpen(OpenError::Reason::HostNotFound,
                     QStringLiteral("the name is not known on this network"));
            return;
        case QAbstractSocket::ConnectionRefusedError:
            failOpen(OpenError::Reason::Refused, m_socket.errorString());
            return;
        case QAbstractSocket::RemoteHostClosedError:
            failOpen(OpenError::Reason::ServerClosed, serverWords());
            return;
        case QAbstractSocket::SocketTimeoutError:
            failOpen(OpenError::Reason::NoAnswer, secondsText(m_connectTimeoutMs));
            return;
        case QAbstractSocket::SocketResourceError:
            if (const int shortage = descriptorShortage()) {
                failOpen(OpenError::Reason::OutOfDescriptors, QString::fromLocal8Bit(::strerror(shortage)));
                return;
            }
            failOpen(OpenError::Reason::Other, m_socket.errorString());
            return;
        default:
            failOpen(OpenError::Reason::Other, m_socket.errorString());
            return;
        }
    }
    if (m_stage != Stage::Open)
        return;
    failLine(error == QAbstractSocket::RemoteHostClosedError
                 ? QStringLiteral("the server closed the connection")
                 : m_socket.errorString());
}

QString NetworkLine::serverWords() const {
    // ser2net says "Port already in use" before it closes: worth passing on, as printable text, short.
    QString words;
    for (const char c : m_input.left(80)) {
        if (c >= ' ' && c < 127)
            words += QLatin1Char(c);
        else if (!words.endsWith(QLatin1Char(' ')))
            words += QLatin1Char(' ');
    }
    return words.trimmed();
}

void NetworkLine::failOpen(OpenError::Reason reason, const QString &text) {
    m_openError = {reason, text};
    close();
    // Inside open() the caller learns it from the result.
    if (!m_opening)
        emit openFinished();
}

void NetworkLine::failLine(const QString &text) {
    if (m_failed)
        return;
    m_failed = true;
    m_failing = false;
    m_failureText = text;
    m_deadline.stop();
    // What never reached the kernel, in the order it was given.
    const qsizetype tail = unsentBytes(m_inFlight, m_socket.bytesToWrite(), m_session);
    m_unsent = m_inFlight.right(tail) + m_output;
    m_inFlight.clear();
    m_output.clear();
    emit failed();
}
