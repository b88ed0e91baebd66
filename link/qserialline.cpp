#include "qserialline.h"

#include "descriptors.h"

#include <QFileInfo>
#include <utility>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

QSerialPort::Parity parityOf(char letter) {
    switch (letter) {
    case 'E':
        return QSerialPort::EvenParity;
    case 'O':
        return QSerialPort::OddParity;
    case 'M':
        return QSerialPort::MarkParity;
    case 'S':
        return QSerialPort::SpaceParity;
    default:
        return QSerialPort::NoParity;
    }
}

#ifdef Q_OS_UNIX
// Qt reports a lock held by another program, a busy device and a missing permission all as
// PermissionError. An open of our own, without side effects, gives the errno that tells them apart.
int probeOpen(const QString &path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

#endif

} // namespace

QSerialLine::QSerialLine(QObject *parent) : SerialLine(parent) {
    // Bounded: a flood from the line waits in the device instead of in our memory.
    m_port.setReadBufferSize(ReadBufferSize);
    connect(&m_port, &QSerialPort::readyRead, this, &SerialLine::readyRead);
    connect(&m_port, &QSerialPort::bytesWritten, this, &SerialLine::bytesWritten);
    connect(&m_port, &QSerialPort::errorOccurred, this, &QSerialLine::handleError);
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(0);
    connect(&m_flushTimer, &QTimer::timeout, this, &QSerialLine::flush);
}

QSerialLine::~QSerialLine() {
    close();
}

DeviceProbe QSerialLine::probe(const QString &device) {
#ifdef Q_OS_WIN
    // Windows names its ports COM1, COM2, ...; COM10 and above open only by their device name.
    const QString name =
        device.startsWith(QLatin1String("\\\\")) ? device : QStringLiteral("\\\\.\\") + device;
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(name.utf16()), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Windows refuses a port another program holds as "access denied": that is no missing permission.
    if (h == INVALID_HANDLE_VALUE)
        return DeviceProbe::Absent;
    CloseHandle(h);
    return DeviceProbe::Opens;
#else
    // Asked first: root opens what access(2) would refuse to others, and only this check can stand in
    // for another user in a test.
    if (const int denied = DeviceAccess::check(device); denied != 0)
        return DeviceAccess::isRefusal(denied) ? DeviceProbe::Refused : DeviceProbe::Absent;
    // O_NOCTTY: a probe must never make the device our controlling terminal.
    // O_NONBLOCK: a modem line without carrier would otherwise hang the open.
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return DeviceAccess::isRefusal(errno) ? DeviceProbe::Refused : DeviceProbe::Absent;
    // Only a terminal device is a serial port; the serial control refuses anything else.
    const bool serial = ::isatty(fd) == 1;
    ::close(fd);
    return serial ? DeviceProbe::Opens : DeviceProbe::Absent;
#endif
}

SerialLine::OpenError::Reason QSerialLine::openReason(QSerialPort::SerialPortError error, int systemError) {
    using Reason = OpenError::Reason;
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
        return Reason::NotFound;
    case QSerialPort::PermissionError:
        // Qt says PermissionError for a lock held by another program (the device itself opens: 0, or
        // our own lock on it: EWOULDBLOCK), a device held exclusively (EBUSY) and a missing permission.
#ifdef Q_OS_UNIX
        if (systemError == 0 || systemError == EWOULDBLOCK || systemError == EBUSY)
            return Reason::InUse;
        return Reason::AccessDenied;
#else
        Q_UNUSED(systemError);
        return Reason::InUse;
#endif
    case QSerialPort::OpenError:
        return Reason::AlreadyOpen;
    case QSerialPort::UnsupportedOperationError:
        return Reason::NotASerialPort;
    default:
        return Reason::Other;
    }
}

bool QSerialLine::open(const LineAddress &address, const LineSettings &settings) {
    const QString &path = address.text;
    m_openError = {};
    m_failed = false;
    m_failureText.clear();
    m_applied.reset();
#ifdef Q_OS_UNIX
    // One device reached under two names (a by-id link and its target) must still be one port: Qt's lock
    // file follows the name it is given.
    const QString device = QFileInfo(path).canonicalFilePath();
    if (device.isEmpty()) {
        m_openError = {OpenError::Reason::NotFound, QStringLiteral("No such file or directory")};
        return false;
    }
#else
    const QString device = path;
#endif
    m_port.setPortName(device);
    configure(settings);
    if (!m_port.open(QIODevice::ReadWrite)) {
        int systemError = 0;
#ifdef Q_OS_UNIX
        if (const int shortage = descriptorShortage()) {
            m_openError = {OpenError::Reason::OutOfDescriptors, QString::fromLocal8Bit(::strerror(shortage))};
            m_port.clearError();
            return false;
        }
        if (m_port.error() == QSerialPort::PermissionError)
            systemError = probeOpen(device);
#endif
        m_openError = {openReason(m_port.error(), systemError), m_port.errorString()};
        m_port.clearError();
        return false;
    }
#ifdef Q_OS_UNIX
    // The exclusive mode Qt sets does not bind root; a lock on the device itself binds every program
    // that asks for it, whatever name it used.
    if (::flock(int(m_port.handle()), LOCK_EX | LOCK_NB) != 0) {
        m_openError = {OpenError::Reason::InUse, QStringLiteral("the device is locked")};
        m_port.close();
        m_port.clearError();
        return false;
    }
#endif
    return configure(settings);
}

bool QSerialLine::configure(const LineSettings &settings) {
    // Each setting is a call to the driver, even when it does not change; an upload sets the same ones
    // again on the line its port test opened.
    if (m_port.isOpen() && m_applied == settings)
        return true;
    // Qt reports a refused setting through the same signal as a dead line; it is neither.
    m_configuring = true;
    const bool ok = m_port.setBaudRate(settings.baud) &&
                    m_port.setDataBits(static_cast<QSerialPort::DataBits>(settings.dataBits)) &&
                    m_port.setParity(parityOf(settings.parity)) &&
                    m_port.setStopBits(static_cast<QSerialPort::StopBits>(settings.stopBits)) &&
                    m_port.setFlowControl(settings.handshaking == 1   ? QSerialPort::SoftwareControl
                                          : settings.handshaking >= 2 ? QSerialPort::HardwareControl
                                                                      : QSerialPort::NoFlowControl);
    // A pty refuses parity and data-bit changes it cannot carry; the line still works.
    m_port.clearError();
    m_configuring = false;
    // What the driver refused it refuses again.
    if (m_port.isOpen())
        m_applied = settings;
    return ok || m_port.isOpen();
}

void QSerialLine::close() {
    m_applied.reset();
    if (!m_failed)
        flush();
    m_unflushed.clear();
    m_flushTimer.stop();
    if (m_port.isOpen()) {
        // Qt drops what it still holds on close; give the device one chance to take it.
        if (m_port.bytesToWrite() > 0 && !m_failed) {
            m_port.waitForBytesWritten(0);
            m_port.clearError();
        }
        m_port.close();
    }
    m_port.clearError();
}

void QSerialLine::write(QByteArrayView bytes) {
    m_unflushed.append(bytes.data(), bytes.size());
    if (!m_flushTimer.isActive())
        m_flushTimer.start();
}

void QSerialLine::flush() {
    m_flushTimer.stop();
    if (m_unflushed.isEmpty() || !m_port.isOpen() || m_failed)
        return;
    const QByteArray bytes = std::exchange(m_unflushed, {});
    qint64 written = 0;
#ifdef Q_OS_UNIX
    // Straight to the device while Qt holds nothing: Qt's write notifier would be switched on and off
    // for every refill, and glib's event loop wakes itself each time. Only what the device cannot take
    // now waits in Qt.
    if (m_port.bytesToWrite() == 0) {
        const ssize_t n = ::write(int(m_port.handle()), bytes.constData(), size_t(bytes.size()));
        if (n > 0)
            written = n;
    }
#endif
    if (written < bytes.size())
        m_port.write(bytes.constData() + written, bytes.size() - written);
    if (written > 0)
        emit bytesWritten(written);
}

QByteArray QSerialLine::takeUnsent() {
    // What never reached the device; what the driver held is lost with it.
    m_flushTimer.stop();
    return std::exchange(m_unflushed, {});
}

int QSerialLine::deviceQueue() {
#ifdef Q_OS_UNIX
    int queued = 0;
    if (m_port.isOpen() && ::ioctl(int(m_port.handle()), TIOCOUTQ, &queued) == 0)
        return queued;
#endif
    return 0;
}

bool QSerialLine::descriptorGone() const {
#ifdef Q_OS_UNIX
    pollfd pfd{int(m_port.handle()), POLLOUT, 0};
    if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)))
        return true;
    termios tio{};
    return ::tcgetattr(int(m_port.handle()), &tio) != 0 && errno != EINTR;
#else
    return false;
#endif
}

void QSerialLine::handleError(QSerialPort::SerialPortError error) {
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError || !m_port.isOpen() || m_failed ||
        m_configuring)
        return;
    // A device that went away reads as end-of-file, and Qt names the error after whatever errno was
    // left over. The descriptor itself tells the truth.
    const bool gone = descriptorGone();
#ifdef Q_OS_UNIX
    // A full device surfaces as a resource error too: back-pressure, not a loss. A line that stays
    // stuck is the stall clock's to report.
    if (!gone && error == QSerialPort::ResourceError) {
        m_port.clearError();
        return;
    }
#endif
    m_failed = true;
    m_failureText = gone ? QStringLiteral("the device was disconnected") : m_port.errorString();
    emit failed();
}
