#include "ptypair.h"

#include "lockfile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

PtyPair::PtyPair() {
    // A pty number is handed out again as soon as its master closes, while a program that still holds
    // the old slave open (a test of a pulled cable, in this or a parallel test process) keeps Qt's lock
    // file for that name. A new pair under that name would then refuse every open with 8005.
    char name[256] = {};
    // Locked names are held aside while we look, so openpty() does not hand the same one back.
    QList<int> heldAside;
    bool opened = false;
    for (int attempt = 0; attempt < 32 && !opened; ++attempt) {
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
            break;
        if (!heldLockFile(QString::fromLocal8Bit(name)).isEmpty()) {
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
    while (out.size() < n && clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents();
        out.append(read(5));
    }
    return out;
}

QByteArray PtyPair::readUntilQuiet(int quietMs, int totalMs) {
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer quiet;
    quiet.start();
    while (clock.elapsed() < totalMs && quiet.elapsed() < quietMs) {
        QCoreApplication::processEvents();
        const QByteArray more = read(5);
        if (!more.isEmpty())
            quiet.restart();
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
