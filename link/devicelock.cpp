#include "devicelock.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QStandardPaths>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// A lock file that says nothing readable is taken for stale once it is this old and nobody holds it.
constexpr time_t UnreadableStaleSeconds = 30;

// Asked once: a thousand ports lock a thousand files.
const QByteArray &processName() {
    static const QByteArray name = [] {
        char exe[4096];
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        const QByteArray path = n > 0 ? QByteArray(exe, n) : QByteArray();
        return path.mid(path.lastIndexOf('/') + 1);
    }();
    return name;
}

const QByteArray &hostName() {
    static const QByteArray host = [] {
        char name[256] = {};
        return ::gethostname(name, sizeof name - 1) == 0 ? QByteArray(name) : QByteArray();
    }();
    return host;
}

// The lines a lock file holds: the owner's process id, then (Qt's form) its name and its host.
struct Owner {
    qint64 pid = 0;
    QByteArray host;
};

std::optional<Owner> ownerOf(int fd) {
    char buffer[512];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0)
        return std::nullopt;
    const QList<QByteArray> lines = QByteArray(buffer, n).split('\n');
    bool ok = false;
    Owner owner;
    // The UUCP programs pad the number to ten characters.
    owner.pid = lines.value(0).trimmed().toLongLong(&ok);
    if (!ok || owner.pid <= 0)
        return std::nullopt;
    owner.host = lines.value(2).trimmed();
    return owner;
}

bool processAlive(qint64 pid) {
    return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH;
}

} // namespace

DeviceLock::~DeviceLock() {
    unlock();
}

QString DeviceLock::fileName(const QString &device) {
    QString name = device;
    if (name.startsWith(QLatin1String("/dev/")))
        name.remove(0, 5);
    return QStringLiteral("LCK..") + name.replace(QLatin1Char('/'), QLatin1Char('_'));
}

QString DeviceLock::folder(const QString &fileName) {
    // The order Qt's serial port looks in, so that both find one file for one device.
    const QStringList folders{QStringLiteral("/var/lock"),
                              QStringLiteral("/etc/locks"),
                              QStringLiteral("/var/spool/locks"),
                              QStringLiteral("/var/spool/uucp"),
                              QStringLiteral("/tmp"),
                              QStringLiteral("/var/tmp"),
                              QStringLiteral("/var/lock/lockdev"),
                              QStringLiteral("/run/lock"),
                              QStandardPaths::writableLocation(QStandardPaths::TempLocation)};
    for (const QString &dir : folders) {
        const QByteArray dir8 = QFile::encodeName(dir);
        if (::access(dir8.constData(), R_OK) != 0)
            continue;
        const QByteArray file8 = QFile::encodeName(dir + QLatin1Char('/') + fileName);
        if (::access(file8.constData(), F_OK) == 0 || ::access(dir8.constData(), W_OK) == 0)
            return dir;
    }
    return QString();
}

DeviceLock::Result DeviceLock::lock(const QString &device) {
    unlock();
    m_error = 0;
    const QString name = fileName(device);
    const QString dir = folder(name);
    if (dir.isEmpty()) {
        m_path.clear();
        m_error = EACCES;
        return Result::Failed;
    }
    m_path = dir + QLatin1Char('/') + name;
    const Result first = tryCreate();
    if (first != Result::Held || !staleRemoved())
        return first;
    return tryCreate();
}

DeviceLock::Result DeviceLock::tryCreate() {
    const QByteArray path8 = QFile::encodeName(m_path);
    const int fd = ::open(path8.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        m_error = errno;
        if (m_error == EEXIST)
            return Result::Held;
        return m_error == EMFILE || m_error == ENFILE ? Result::OutOfDescriptors : Result::Failed;
    }
    // Held for as long as the file is open; the contents are for programs that only read the number.
    ::flock(fd, LOCK_EX | LOCK_NB);
    const QByteArray text =
        QByteArray::number(qint64(::getpid())) + '\n' + processName() + '\n' + hostName() + '\n';
    if (::write(fd, text.constData(), size_t(text.size())) != text.size()) {
        m_error = errno ? errno : ENOSPC;
        ::unlink(path8.constData());
        ::close(fd);
        return Result::Failed;
    }
    m_fd = fd;
    return Result::Locked;
}

bool DeviceLock::staleRemoved() {
    const QByteArray path8 = QFile::encodeName(m_path);
    const int fd = ::open(path8.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT; // gone meanwhile: try again
    bool stale = false;
    // A holder that locks the file (this program, Qt's) is alive; one that does not is asked by its number.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (const std::optional<Owner> owner = ownerOf(fd)) {
            stale = (owner->host.isEmpty() || owner->host == hostName()) && !processAlive(owner->pid);
        } else {
            struct stat st {};
            stale = ::fstat(fd, &st) == 0 && ::time(nullptr) - st.st_mtime > UnreadableStaleSeconds;
        }
    }
    if (stale)
        stale = ::unlink(path8.constData()) == 0 || errno == ENOENT;
    ::close(fd);
    return stale;
}

void DeviceLock::unlock() {
    if (m_fd < 0)
        return;
    // Removed while still locked, so nobody takes the file for stale in between.
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
    m_fd = -1;
}
