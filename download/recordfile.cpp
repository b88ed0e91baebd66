#include "recordfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QLockFile>
#endif

namespace {

RecordProblem failed(const QString &what, const QString &path, int error) {
    return {what + QLatin1Char(' ') + QDir::toNativeSeparators(path), qt_error_string(error)};
}

#ifdef Q_OS_UNIX

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }
    void reset(int fd = -1) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// A folder on the way is opened only to be looked in: that needs no read permission (a home of mode 0711).
#ifdef O_PATH
constexpr int FolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Write bits that nobody but the owner may hold on the record's folder and file: whoever else may write
// there may plant a link or a file of their own. A record shared by a lab's group would let that group
// write, deliberately, here and nowhere else.
constexpr mode_t OthersWrite = S_IWGRP | S_IWOTH;

// The record is written on a thread of its own: getpwuid() is not safe there.
QString userName(uid_t uid) {
    passwd entry{};
    passwd *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return QString::fromLocal8Bit(found->pw_name);
    return QStringLiteral("user %1").arg(uid);
}

QString modeText(mode_t mode) {
    return QStringLiteral("%1").arg(uint(mode & 07777), 4, 8, QLatin1Char('0'));
}

// Why a folder or file on the record's way cannot be trusted: nothing when it can. The record's own
// folder and file belong to the user; a folder above them may belong to root as well (/, /home). A folder
// above that others may write to is still safe when it is sticky (/tmp): nobody else may then replace
// what is in it, and what is in it is checked in turn.
QString untrusted(const struct stat &info, bool own, bool above) {
    const uid_t user = ::geteuid();
    if (info.st_uid != user && !(!own && info.st_uid == 0))
        return QStringLiteral("Owned by %1, not by %2").arg(userName(info.st_uid), userName(user));
    if (above && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX))
        return {};
    if (info.st_mode & S_IWOTH)
        return QStringLiteral("Writable by others (mode %1)").arg(modeText(info.st_mode));
    if (info.st_mode & OthersWrite)
        return QStringLiteral("Writable by its group (mode %1)").arg(modeText(info.st_mode));
    return {};
}

RecordProblem cannotUse(const QString &path, const QString &why) {
    return {QStringLiteral("cannot use ") + QDir::toNativeSeparators(path), why};
}

// Opens the record's folder, making what is missing (each folder 0700, private to its owner, as the XDG
// rules ask of the state folder), one name at a time from the folder above's descriptor: no name on the
// way is looked up twice, so nothing swapped in between a check and its use is ever used. A symbolic
// link on the way is followed only above the record's own folder, and only where it lies in a folder
// checked already; the record's own folder is never a link.
RecordProblem openFolder(const QString &folder, Descriptor &out) {
    QStringList rest = QDir::cleanPath(folder).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString reached = QStringLiteral("/");
    Descriptor at(::open("/", FolderFlags));
    struct stat info {};
    if (at.get() < 0 || ::fstat(at.get(), &info) != 0)
        return failed(QStringLiteral("cannot open"), reached, errno);
    if (const QString why = untrusted(info, false, !rest.isEmpty()); !why.isEmpty())
        return cannotUse(reached, why);
    int links = 0;
    while (!rest.isEmpty()) {
        const QString name = rest.takeFirst();
        if (name == QLatin1String("."))
            continue;
        const bool own = rest.isEmpty();
        const QString path =
            reached == QLatin1String("/") ? reached + name : reached + QLatin1Char('/') + name;
        const QByteArray encoded = QFile::encodeName(name);
        if (name == QLatin1String("..")) {
            // Only from a link's target: up from where the link led.
            reached = QFileInfo(reached).path();
        } else if (::fstatat(at.get(), encoded.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return failed(QStringLiteral("cannot use"), path, errno);
            if (::mkdirat(at.get(), encoded.constData(), 0700) != 0 && errno != EEXIST)
                return failed(QStringLiteral("cannot create"), path, errno);
        } else if (S_ISLNK(info.st_mode)) {
            if (own)
                return cannotUse(path, QStringLiteral("Is a symbolic link"));
            // In a sticky folder anyone may have made it.
            if (info.st_uid != 0 && info.st_uid != ::geteuid())
                return cannotUse(path,
                                 QStringLiteral("A symbolic link owned by %1").arg(userName(info.st_uid)));
            if (++links > 40)
                return failed(QStringLiteral("cannot use"), path, ELOOP);
            QByteArray target(PATH_MAX, '\0');
            const ssize_t length =
                ::readlinkat(at.get(), encoded.constData(), target.data(), size_t(target.size()));
            if (length < 0 || length >= target.size())
                return failed(QStringLiteral("cannot use"), path, length < 0 ? errno : ENAMETOOLONG);
            target.truncate(length);
            const QStringList parts = QFile::decodeName(target).split(QLatin1Char('/'), Qt::SkipEmptyParts);
            rest = parts + rest;
            if (target.startsWith('/')) {
                reached = QStringLiteral("/");
                at.reset(::open("/", FolderFlags));
                if (at.get() < 0)
                    return failed(QStringLiteral("cannot open"), reached, errno);
            }
            continue;
        }
        const int next = ::openat(at.get(), encoded.constData(), FolderFlags | O_NOFOLLOW);
        if (next < 0)
            return errno == ELOOP ? cannotUse(path, QStringLiteral("Is a symbolic link"))
                                  : failed(QStringLiteral("cannot use"), path, errno);
        at.reset(next);
        if (::fstat(at.get(), &info) != 0)
            return failed(QStringLiteral("cannot use"), path, errno);
        if (const QString why = untrusted(info, own, !own); !why.isEmpty())
            return cannotUse(path, why);
        if (name != QLatin1String(".."))
            reached = path;
    }
    out.reset(::dup(at.get()));
    return {};
}

// Another writer holds the lock for one write; one that holds it much longer is stuck.
bool lockExclusively(int fd) {
    using namespace std::chrono;
    const auto until = steady_clock::now() + milliseconds(RecordFile::LockWaitMs);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (steady_clock::now() >= until) {
            errno = EWOULDBLOCK;
            return false;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

#endif

} // namespace

QString RecordProblem::text() const {
    return what.isEmpty() ? reason : what + QStringLiteral(": ") + reason;
}

QString RecordFile::defaultPath() {
#ifdef Q_OS_WIN
    // %LOCALAPPDATA%\corvane, beside the settings file.
    const QString state = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
#else
    // The XDG rules: a relative path in the variable is invalid and is ignored.
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || QDir::isRelativePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
#endif
    return QDir::cleanPath(state + QStringLiteral("/corvane/uploads.jsonl"));
}

RecordFile::RecordFile(QString path, qint64 limit) : m_path(std::move(path)), m_limit(limit) {}

QStringList RecordFile::generations() const {
    QStringList paths{m_path};
    for (int i = 1; i <= Kept; ++i)
        paths << m_path + QLatin1Char('.') + QString::number(i);
    return paths;
}

#ifdef Q_OS_UNIX

RecordProblem RecordFile::append(const QByteArray &line) const {
    const QString folder = QFileInfo(m_path).absolutePath();
    Descriptor at;
    if (RecordProblem why = openFolder(folder, at); !why.isEmpty())
        return why;
    const QString path = QFileInfo(m_path).absoluteFilePath();
    const QByteArray name = QFile::encodeName(QFileInfo(m_path).fileName());
    // A writer that rotates the file or finds it rotated under its feet opens it again; a few turns are
    // plenty even with many writers at once.
    for (int turn = 0; turn < 16; ++turn) {
        // 0600: the record names people, computers and files, and lives in its owner's private state
        // folder; nobody else has anything to read there. Never through a link, and never blocking on
        // something that is no file (a FIFO would wait for a reader).
        const Descriptor file(
            ::openat(at.get(), name.constData(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
        if (file.get() < 0) {
            if (errno == ELOOP)
                return cannotUse(path, QStringLiteral("Is a symbolic link"));
            // A FIFO nobody reads, a socket.
            if (errno == ENXIO)
                return cannotUse(path, QStringLiteral("Not a regular file"));
            return failed(QStringLiteral("cannot open"), path, errno);
        }
        struct stat opened {};
        if (::fstat(file.get(), &opened) != 0)
            return failed(QStringLiteral("cannot read the size of"), path, errno);
        if (!S_ISREG(opened.st_mode))
            return cannotUse(path, QStringLiteral("Not a regular file"));
        if (const QString why = untrusted(opened, true, false); !why.isEmpty())
            return cannotUse(path, why);
        if (!lockExclusively(file.get())) {
            if (errno != EWOULDBLOCK)
                return failed(QStringLiteral("cannot lock"), path, errno);
            return {QDir::toNativeSeparators(path),
                    QStringLiteral("locked by another program for %1 seconds").arg(LockWaitMs / 1000)};
        }
        // Whoever held the lock before may have rotated this file away: its name leads elsewhere now.
        struct stat named {};
        if (::fstatat(at.get(), name.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            named.st_ino != opened.st_ino || named.st_dev != opened.st_dev)
            continue;
        if (::fstat(file.get(), &opened) != 0)
            return failed(QStringLiteral("cannot read the size of"), path, errno);
        if (m_limit > 0 && opened.st_size > 0 && opened.st_size + line.size() > m_limit) {
            if (RecordProblem why = rotate(at.get()); !why.isEmpty())
                return why;
            continue;
        }
        qsizetype done = 0;
        int error = 0;
        while (done < line.size()) {
            const ssize_t written = ::write(file.get(), line.constData() + done, size_t(line.size() - done));
            if (written > 0) {
                done += written;
            } else if (written < 0 && errno != EINTR) {
                error = errno;
                break;
            } else if (written == 0) {
                error = ENOSPC;
                break;
            }
        }
        if (done == line.size())
            return {};
        // Part of a line would be a damaged line for every reader: take it out again (a full disk).
        if (done > 0) {
            [[maybe_unused]] const int truncated = ::ftruncate(file.get(), opened.st_size);
        }
        return failed(QStringLiteral("cannot write to"), path, error);
    }
    return {QDir::toNativeSeparators(path), QStringLiteral("kept being replaced while it was written")};
}

RecordProblem RecordFile::rotate(int folder) const {
    const QStringList paths = generations();
    for (qsizetype i = paths.size() - 1; i >= 1; --i) {
        // Over the oldest kept one, which goes. Names in the folder already open: a link among them is
        // renamed as a link, never followed.
        const QByteArray from = QFile::encodeName(QFileInfo(paths[i - 1]).fileName());
        const QByteArray to = QFile::encodeName(QFileInfo(paths[i]).fileName());
        if (::renameat(folder, from.constData(), folder, to.constData()) != 0 && errno != ENOENT)
            return failed(QStringLiteral("cannot rotate"), paths[i - 1], errno);
    }
    return {};
}

#else

// Elsewhere a lock file beside the record stands in for flock, and QFile appends.
RecordProblem RecordFile::append(const QByteArray &line) const {
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(folder))
        return {QStringLiteral("cannot create ") + QDir::toNativeSeparators(folder),
                QStringLiteral("failed")};
    QLockFile lock(m_path + QStringLiteral(".lock"));
    if (!lock.tryLock(LockWaitMs))
        return {QDir::toNativeSeparators(m_path), QStringLiteral("locked by another program")};
    QFile file(m_path);
    if (m_limit > 0 && file.size() > 0 && file.size() + line.size() > m_limit) {
        if (RecordProblem why = rotate(); !why.isEmpty())
            return why;
    }
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return {QStringLiteral("cannot open ") + QDir::toNativeSeparators(m_path), file.errorString()};
    const qint64 before = file.size();
    if (file.write(line) != line.size() || !file.flush()) {
        const QString why = file.errorString();
        file.resize(before);
        return {QStringLiteral("cannot write to ") + QDir::toNativeSeparators(m_path), why};
    }
    return {};
}

RecordProblem RecordFile::rotate() const {
    const QStringList paths = generations();
    QFile::remove(paths.constLast());
    for (qsizetype i = paths.size() - 1; i >= 1; --i) {
        if (QFile::exists(paths[i - 1]) && !QFile::rename(paths[i - 1], paths[i]))
            return {QStringLiteral("cannot rotate ") + QDir::toNativeSeparators(paths[i - 1]),
                    QStringLiteral("failed")};
    }
    return {};
}

#endif

// The writer's thread and its queue.

struct RecordWrite::Shared {
    std::atomic<State> state{State::Waiting};
    RecordProblem problem; // set before state turns Failed, read only after
};

RecordWrite::State RecordWrite::state() const {
    return m_shared ? m_shared->state.load(std::memory_order_acquire) : State::Written;
}

RecordProblem RecordWrite::problem() const {
    return state() == State::Failed ? m_shared->problem : RecordProblem{};
}

namespace {

struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool busy = false;
    bool started = false;
};

// Never destroyed: a thread stuck on a disk that does not answer must not hold up the end of the process,
// nor find its queue gone.
Queue &queue() {
    static Queue *const shared = new Queue;
    return *shared;
}

void work() {
    Queue &q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    for (;;) {
        q.changed.wait(lock, [&] { return !q.jobs.empty(); });
        std::function<void()> job = std::move(q.jobs.front());
        q.jobs.pop_front();
        q.busy = true;
        lock.unlock();
        job();
        lock.lock();
        q.busy = false;
        q.changed.notify_all();
    }
}

} // namespace

void RecordWriter::post(std::function<void()> job) {
    Queue &q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    if (!q.started) {
        try {
            // Detached: the process may end while it waits on a disk that does not answer.
            std::thread(work).detach();
            q.started = true;
        } catch (const std::system_error &) {
            // No thread to be had (the system is out of them): the line is written here and now rather
            // than not at all.
            lock.unlock();
            job();
            return;
        }
    }
    q.jobs.push_back(std::move(job));
    q.changed.notify_all();
}

RecordWrite RecordWriter::append(const RecordFile &file, std::function<QByteArray()> line) {
    RecordWrite write;
    write.m_shared = std::make_shared<RecordWrite::Shared>();
    post([file, line = std::move(line), shared = write.m_shared] {
        RecordProblem why = file.append(line());
        if (why.isEmpty()) {
            shared->state.store(RecordWrite::State::Written, std::memory_order_release);
        } else {
            shared->problem = std::move(why);
            shared->state.store(RecordWrite::State::Failed, std::memory_order_release);
        }
    });
    return write;
}

bool RecordWriter::waitUntilWritten(int timeoutMs) {
    Queue &q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    return q.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return q.jobs.empty() && !q.busy; });
}
