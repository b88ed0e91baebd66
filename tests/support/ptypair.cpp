#include "ptypair.h"

#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A pty number is handed out again as soon as its master closes, while a program that still holds
// the old slave open (a test of a pulled cable, in this or a parallel test process) keeps Qt's lock
// file for that name. A new pair under that name would then refuse every open with 8005.
bool nameStillLocked(const char *slaveName) {
    QString name = QString::fromLocal8Bit(slaveName);
    if (name.startsWith(QLatin1String("/dev/")))
        name.remove(0, 5);
    const QString lockName = QStringLiteral("/LCK..") + name.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const char *dir : {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp", "/tmp"}) {
        if (QFile::exists(QLatin1String(dir) + lockName))
            return true;
    }
    return false;
}

} // namespace

PtyPair::PtyPair() {
    char name[256] = {};
    // Locked names are held aside while we look, so openpty() does not hand the same one back.
    QList<int> heldAside;
    bool opened = false;
    for (int attempt = 0; attempt < 32 && !opened; ++attempt) {
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
            break;
        if (nameStillLocked(name)) {
            heldAside << m_master << m_slave;
            continue;
        }
        opened = true;
    }
    for (const int fd : std::as_const(heldAside))
        ::close(fd);
    if (!opened) {
        m_master = m_slave = -1;
        return;
    }
    // Raw both ways: no echo, no CR/LF translation, every byte as it is.
    termios tio{};
    ::tcgetattr(m_slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(m_slave, TCSANOW, &tio);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    m_slavePath = QString::fromLocal8Bit(name);
}

PtyPair::~PtyPair() {
    closeMaster();
    if (m_slave >= 0)
        ::close(m_slave);
}

void PtyPair::closeMaster() {
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
}

QByteArray PtyPair::read(int timeoutMs) {
    QByteArray out;
    if (m_master < 0)
        return out;
    pollfd pfd{m_master, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0)
        return out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, n);
    }
    return out;
}

QByteArray PtyPair::readExactly(qsizetype n, int timeoutMs) {
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    while (out.size() < n && clock.elapsed() < timeoutMs)
        out.append(read(int(qMax<qint64>(1, timeoutMs - clock.elapsed()))));
    return out;
}

QByteArray PtyPair::readUntilQuiet(int quietMs, int totalMs) {
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < totalMs) {
        const QByteArray more = read(quietMs);
        if (more.isEmpty())
            break;
        out.append(more);
    }
    return out;
}

void PtyPair::write(const QByteArray &bytes) {
    qsizetype done = 0;
    while (m_master >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd pfd{m_master, POLLOUT, 0};
            ::poll(&pfd, 1, 100);
        } else {
            break;
        }
    }
}

PortMapGuard::PortMapGuard(const QString &map)
    : m_old(qgetenv("CORVANE_PORT_MAP")), m_hadOld(qEnvironmentVariableIsSet("CORVANE_PORT_MAP")) {
    qputenv("CORVANE_PORT_MAP", map.toLocal8Bit());
}

PortMapGuard::~PortMapGuard() {
    if (m_hadOld)
        qputenv("CORVANE_PORT_MAP", m_old);
    else
        qunsetenv("CORVANE_PORT_MAP");
}
