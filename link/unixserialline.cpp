#include "unixserialline.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace {

QString errorText(int error) {
    return QString::fromLocal8Bit(::strerror(error));
}

// A pseudo-terminal's slave (Unix 98, majors 136 to 143), whose driver says nothing of what it holds.
bool isPtySlave(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned major = ::major(st.st_rdev);
    return major >= 136 && major <= 143;
}

tcflag_t dataBitsFlag(int bits) {
    switch (bits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    default:
        return CS8;
    }
}

} // namespace

UnixSerialLine::UnixSerialLine(QObject *parent) : SerialLine(parent) {
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(0);
    connect(&m_flushTimer, &QTimer::timeout, this, &UnixSerialLine::flush);
}

UnixSerialLine::~UnixSerialLine() {
    close();
}

SerialLine::OpenError::Reason UnixSerialLine::openReason(int error) {
    using Reason = OpenError::Reason;
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
        return Reason::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return Reason::AccessDenied;
    case EBUSY:
    case EWOULDBLOCK:
        return Reason::InUse;
    case EMFILE:
    case ENFILE:
        return Reason::OutOfDescriptors;
    case ENOTTY:
    case EISDIR:
        return Reason::NotASerialPort;
    default:
        return Reason::Other;
    }
}

std::optional<speed_t> UnixSerialLine::speedOf(qint32 baud) {
    static const std::pair<qint32, speed_t> speeds[] = {
        {50, B50},         {75, B75},         {110, B110},        {134, B134},       {150, B150},
        {200, B200},       {300, B300},       {600, B600},        {1200, B1200},     {1800, B1800},
        {2400, B2400},     {4800, B4800},     {9600, B9600},      {19200, B19200},   {38400, B38400},
        {57600, B57600},   {115200, B115200}, {230400, B230400},  {460800, B460800}, {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000}};
    for (const auto &[rate, speed] : speeds) {
        if (rate == baud)
            return speed;
    }
    return std::nullopt;
}

bool UnixSerialLine::open(const LineAddress &address, const LineSettings &settings) {
    close();
    m_openError = {};
    m_failed = false;
    m_failureText.clear();
    // One device reached under two names (a by-id link and its target) is one port, with one lock file.
    const QString device = QFileInfo(address.text).canonicalFilePath();
    if (device.isEmpty()) {
        m_openError = {OpenError::Reason::NotFound, errorText(ENOENT)};
        return false;
    }
    switch (m_lock.lock(device)) {
    case DeviceLock::Result::Locked:
        break;
    case DeviceLock::Result::Held:
        m_openError = {OpenError::Reason::InUse,
                       QStringLiteral("the device is locked (%1)").arg(m_lock.path())};
        return false;
    case DeviceLock::Result::OutOfDescriptors:
        m_openError = {OpenError::Reason::OutOfDescriptors, errorText(m_lock.error())};
        return false;
    case DeviceLock::Result::Failed:
        m_openError = {
            OpenError::Reason::Other,
            m_lock.path().isEmpty()
                ? QStringLiteral("no lock folder can be written")
                : QStringLiteral("cannot write %1: %2").arg(m_lock.path(), errorText(m_lock.error()))};
        return false;
    }
    // O_NOCTTY: never this program's controlling terminal. O_NONBLOCK: a modem line without carrier
    // would hang the open, and the event loop does the waiting.
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        m_lock.unlock();
        m_openError = {openReason(error), errorText(error)};
        return false;
    }
    const auto refuse = [&](OpenError::Reason reason, const QString &text) {
        ::close(fd);
        m_lock.unlock();
        m_openError = {reason, text};
        return false;
    };
    if (::tcgetattr(fd, &m_restore) != 0) {
        const int error = errno;
        return refuse(error == ENOTTY || error == EINVAL ? OpenError::Reason::NotASerialPort
                                                         : openReason(error),
                      errorText(error));
    }
    // TIOCEXCL keeps other users' programs out; root passes it, but not a lock on the device itself, which
    // every program that asks for one respects whatever name it used.
    ::ioctl(fd, TIOCEXCL);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::ioctl(fd, TIOCNXCL);
        return refuse(OpenError::Reason::InUse, QStringLiteral("the device is locked"));
    }
    m_fd = fd;
    // TIOCOUTQ on a pty reads 0 whatever it holds: not asked there, four times a second.
    m_driverCounts = !isPtySlave(fd);
    m_applied.reset();
    configure(settings);
    m_readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, &UnixSerialLine::handleReadable);
    m_writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, &UnixSerialLine::handleWritable);
    return true;
}

bool UnixSerialLine::configure(const LineSettings &settings) {
    if (m_fd < 0)
        return true;
    // Each setting is a call to the driver; an upload sets the same ones again on the line its port test
    // opened.
    if (m_applied == settings)
        return true;
    termios tio{};
    if (::tcgetattr(m_fd, &tio) != 0)
        return false;
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    bool ok = true;
    if (const std::optional<speed_t> speed = speedOf(settings.baud)) {
        ::cfsetispeed(&tio, *speed);
        ::cfsetospeed(&tio, *speed);
    } else {
        ok = false;
    }
    tio.c_cflag = (tio.c_cflag & ~CSIZE) | dataBitsFlag(settings.dataBits);
    tio.c_cflag &= ~(PARENB | PARODD | CMSPAR);
    tio.c_iflag &= ~(INPCK | IGNPAR | PARMRK);
    switch (settings.parity) {
    case 'E':
        tio.c_cflag |= PARENB;
        break;
    case 'O':
        tio.c_cflag |= PARENB | PARODD;
        break;
    case 'M':
        tio.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
    case 'S':
        tio.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    if (tio.c_cflag & PARENB)
        tio.c_iflag |= INPCK;
    // One and a half stop bits exist only with five data bits, and Linux has no flag for them.
    if (settings.stopBits == 2)
        tio.c_cflag |= CSTOPB;
    else
        tio.c_cflag &= ~CSTOPB;
    ok &= settings.stopBits != 3;
    tio.c_cflag &= ~CRTSCTS;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (settings.handshaking == 1 || settings.handshaking == 3)
        tio.c_iflag |= IXON | IXOFF;
    if (settings.handshaking >= 2)
        tio.c_cflag |= CRTSCTS;
    // A pty takes what it cannot carry (parity, data bits) without a word; the line still works.
    ok &= ::tcsetattr(m_fd, TCSANOW, &tio) == 0;
    m_applied = settings;
    return ok;
}

void UnixSerialLine::close() {
    if (m_fd < 0)
        return;
    // Given to the device once more; what it does not take now is dropped, as a driver's close does.
    if (!m_failed)
        flush();
    m_flushTimer.stop();
    m_readNotifier.reset();
    m_writeNotifier.reset();
    if (!m_failed)
        ::tcsetattr(m_fd, TCSANOW, &m_restore);
    ::ioctl(m_fd, TIOCNXCL);
    ::close(m_fd);
    m_fd = -1;
    m_lock.unlock();
    m_unwritten.clear();
    m_applied.reset();
}

void UnixSerialLine::write(QByteArrayView bytes) {
    m_unwritten.append(bytes.data(), bytes.size());
    // Handed over from the event loop in one write, unless the caller flushes first; a device that was
    // full says when it takes more.
    if (!m_flushTimer.isActive() && !(m_writeNotifier && m_writeNotifier->isEnabled()))
        m_flushTimer.start();
}

void UnixSerialLine::flush() {
    m_flushTimer.stop();
    if (m_fd < 0 || m_failed || m_unwritten.isEmpty())
        return;
    ssize_t n;
    do {
        n = ::write(m_fd, m_unwritten.constData(), size_t(m_unwritten.size()));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN) {
        fail(descriptorGone() ? QStringLiteral("the device was disconnected") : errorText(errno));
        return;
    }
    // Emptied without giving its room back: the next refill fills the same buffer.
    if (n == m_unwritten.size())
        m_unwritten.truncate(0);
    else if (n > 0)
        m_unwritten.remove(0, n);
    m_writeNotifier->setEnabled(!m_unwritten.isEmpty());
    if (n > 0)
        emit bytesWritten(n);
}

void UnixSerialLine::handleWritable() {
    m_writeNotifier->setEnabled(false);
    flush();
}

QByteArray UnixSerialLine::takeUnsent() {
    // What never reached the device; what the driver held is lost with it.
    m_flushTimer.stop();
    return std::exchange(m_unwritten, {});
}

int UnixSerialLine::deviceQueue() {
    int queued = 0;
    if (m_fd >= 0 && m_driverCounts && ::ioctl(m_fd, TIOCOUTQ, &queued) == 0)
        return queued;
    return 0;
}

qint64 UnixSerialLine::bytesAvailable() const {
    int waiting = 0;
    if (m_fd >= 0 && ::ioctl(m_fd, FIONREAD, &waiting) == 0)
        return waiting;
    return 0;
}

QByteArray UnixSerialLine::read(qint64 maxSize) {
    if (m_fd < 0 || m_failed || maxSize <= 0)
        return QByteArray();
    QByteArray bytes(qsizetype(maxSize), Qt::Uninitialized);
    ssize_t n;
    do {
        n = ::read(m_fd, bytes.data(), size_t(bytes.size()));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN) {
        fail(descriptorGone() ? QStringLiteral("the device was disconnected") : errorText(errno));
        return QByteArray();
    }
    bytes.truncate(std::max<ssize_t>(0, n));
    // Told again once there is more: until the reader takes what waits, the kernel keeps it.
    if (m_readNotifier)
        m_readNotifier->setEnabled(true);
    return bytes;
}

void UnixSerialLine::handleReadable() {
    m_readNotifier->setEnabled(false);
    if (bytesAvailable() > 0) {
        emit readyRead();
        return;
    }
    // Readable with nothing to read: the far end hung up, or the device went away.
    if (descriptorGone()) {
        fail(QStringLiteral("the device was disconnected"));
        return;
    }
    m_readNotifier->setEnabled(true);
}

bool UnixSerialLine::descriptorGone() const {
    pollfd pfd{m_fd, POLLOUT, 0};
    if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)))
        return true;
    termios tio{};
    return ::tcgetattr(m_fd, &tio) != 0 && errno != EINTR;
}

void UnixSerialLine::fail(const QString &text) {
    if (m_failed)
        return;
    m_failed = true;
    m_failureText = text;
    m_flushTimer.stop();
    if (m_readNotifier)
        m_readNotifier->setEnabled(false);
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
    emit failed();
}
