/*
 * Opens a pseudo-terminal, publishes its slave under a link, and moves bytes and settings changes
 * through its master. create() has to succeed first: it fills both descriptors, the slave's path
 * and the settings that later count as idle. After that read() hands over either data or word of a
 * settings change, and settingsAreIdle() and describeSettings() tell what the slave looks like at
 * that moment. The slave descriptor is kept open throughout, because reads on the master would
 * fail with EIO once nobody held the slave.
 */
#include "ptyline.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Field by field, because a memcmp of the whole structure would also compare padding and c_line.
bool sameSettings(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

int baudOf(speed_t speed) {
    static const struct {
        speed_t code;
        int baud;
    } table[] = {{B0, 0},          {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},
                 {B150, 150},      {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},
                 {B1800, 1800},    {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
                 {B38400, 38400},  {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
                 {B921600, 921600}};
    for (const auto &row : table) {
        if (row.code == speed)
            return row.baud;
    }
    // Not in the table: describeSettings() then shows the speed as -1.
    return -1;
}

} // namespace

PtyLine::~PtyLine() {
    // The link goes first, while the slave it names still exists.
    unlink();
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
}

bool PtyLine::create(QString *error) {
    char name[256] = {};
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
        *error = QStringLiteral("cannot create a pseudo-terminal: %1").arg(systemError());
        // Negative descriptors tell the destructor there is nothing to close.
        m_master = m_slave = -1;
        return false;
    }
    m_slavePath = QString::fromLocal8Bit(name);
    // The settings are read back after being set, so m_idle holds what the kernel kept and later
    // comparisons match it.
    termios tio{};
    ::tcgetattr(m_slave, &tio);
    ::cfmakeraw(&tio);
    tio.c_lflag |= EXTPROC;
    ::tcsetattr(m_slave, TCSANOW, &tio);
    ::tcgetattr(m_slave, &m_idle);
    // Packet mode goes on after our own tcsetattr, so that change is not reported to us as the
    // program's.
    int on = 1;
    if (::ioctl(m_master, TIOCPKT, &on) != 0) {
        *error = QStringLiteral("cannot put the pseudo-terminal in packet mode: %1").arg(systemError());
        return false;
    }
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    return true;
}

bool PtyLine::linkAt(const QString &path, QString *error) {
    const QByteArray link = QFile::encodeName(path);
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is gone can still be replaced.
    if (::lstat(link.constData(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        *error = QStringLiteral("%1 exists and is not a symbolic link; leaving it alone").arg(path);
        return false;
    }
    // Link under a temporary name and rename it over the old one, so the path never dangles.
    const QByteArray temporary = link + ".new" + QByteArray::number(::getpid());
    ::unlink(temporary.constData());
    if (::symlink(QFile::encodeName(m_slavePath).constData(), temporary.constData()) != 0 ||
        ::rename(temporary.constData(), link.constData()) != 0) {
        *error = QStringLiteral("cannot link %1: %2").arg(path, systemError());
        ::unlink(temporary.constData());
        return false;
    }
    // Set only once the rename has succeeded, so unlink() has nothing to do after a failure.
    m_linkPath = path;
    return true;
}

void PtyLine::unlink() {
    if (m_linkPath.isEmpty())
        return;
    const QByteArray link = QFile::encodeName(m_linkPath);
    char target[4096];
    // readlink adds no terminating zero: n is the target's length, or -1 on failure.
    const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
    // Another instrument may have taken the path over since; its link is not ours to remove.
    if (n > 0 && QByteArray(target, n) == QFile::encodeName(m_slavePath))
        ::unlink(link.constData());
    m_linkPath.clear();
}

// A Read with nothing set means that no data was waiting or that a different status arrived. With
// maxBytes 1 the buffer has 2 bytes, and n = 2 leaves one byte of data.
PtyLine::Read PtyLine::read(int maxBytes) {
    Read result;
    // Packet mode puts one status byte before the data.
    QByteArray buffer(qMax(1, maxBytes) + 1, Qt::Uninitialized);
    const ssize_t n = ::read(m_master, buffer.data(), size_t(buffer.size()));
    if (n < 0) {
        result.failed = errno != EAGAIN && errno != EINTR;
        return result;
    }
    if (n == 0)
        return result;
    if (buffer[0] == TIOCPKT_DATA)
        result.data = buffer.mid(1, n - 1);
    else
        result.settingsChanged = (quint8(buffer[0]) & TIOCPKT_IOCTL) != 0;
    return result;
}

bool PtyLine::write(const QByteArray &bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd pfd{m_master, POLLOUT, 0};
            // The second is allowed for each wait, not for the whole write; on false, part of
            // bytes may already have gone out.
            if (::poll(&pfd, 1, 1000) <= 0)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

bool PtyLine::settingsAreIdle() const {
    termios now{};
    ::tcgetattr(m_slave, &now);
    return sameSettings(now, m_idle);
}

QString PtyLine::describeSettings() const {
    termios t{};
    ::tcgetattr(m_slave, &t);
    char parity = 'N';
    if (t.c_cflag & PARENB) {
        // CMSPAR makes the parity bit constant, and PARODD then picks mark or space.
        if (t.c_cflag & CMSPAR)
            parity = (t.c_cflag & PARODD) ? 'M' : 'S';
        else
            parity = (t.c_cflag & PARODD) ? 'O' : 'E';
    }
    int dataBits = 8;
    switch (t.c_cflag & CSIZE) {
    case CS5:
        dataBits = 5;
        break;
    case CS6:
        dataBits = 6;
        break;
    case CS7:
        dataBits = 7;
        break;
    default:
        break;
    }
    // B19200 with PARENB, CS7 and CSTOPB gives "19200,E,7,2".
    QString text = QStringLiteral("%1,%2,%3,%4")
                       .arg(baudOf(cfgetospeed(&t)))
                       .arg(QLatin1Char(parity))
                       .arg(dataBits)
                       .arg((t.c_cflag & CSTOPB) ? 2 : 1);
    if (t.c_cflag & CRTSCTS)
        text += QStringLiteral(" RTS/CTS");
    if (t.c_iflag & (IXON | IXOFF))
        text += QStringLiteral(" XON/XOFF");
    return text;
}
