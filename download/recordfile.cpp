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
#include <fcntl.h>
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

// Every missing folder on the way, each private to its owner, as the XDG rules ask of the state folder.
RecordProblem makeFolder(const QString &folder) {
    struct stat info {};
    if (::stat(QFile::encodeName(folder).constData(), &info) == 0)
        return S_ISDIR(info.st_mode) ? RecordProblem{}
                                     : failed(QStringLiteral("cannot use"), folder, ENOTDIR);
    const QString parent = QFileInfo(folder).absolutePath();
    if (parent != folder) {
        if (RecordProblem why = makeFolder(parent); !why.isEmpty())
            return why;
    }
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)
        return failed(QStringLiteral("cannot create"), folder, errno);
    return {};
}

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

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
    if (RecordProblem why = makeFolder(folder); !why.isEmpty())
        return why;
    const QByteArray name = QFile::encodeName(m_path);
    // A writer that rotates the file or finds it rotated under its feet opens it again; a few turns are
    // plenty even with many writers at once.
    for (int turn = 0; turn < 16; ++turn) {
        // 0600: the record names people, computers and files, and lives in its owner's private state
        // folder; nobody else has anything to read there.
        const Descriptor file(
            ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
        if (file.get() < 0)
            return failed(QStringLiteral("cannot open"), m_path, errno);
        if (!lockExclusively(file.get())) {
            if (errno != EWOULDBLOCK)
                return failed(QStringLiteral("cannot lock"), m_path, errno);
            return {QDir::toNativeSeparators(m_path),
                    QStringLiteral("locked by another program for %1 seconds").arg(LockWaitMs / 1000)};
        }
        // Whoever held the lock before may have rotated this file away: its name leads elsewhere now.
        struct stat opened {};
        struct stat named {};
        if (::fstat(file.get(), &opened) != 0)
            return failed(QStringLiteral("cannot read the size of"), m_path, errno);
        if (::stat(name.constData(), &named) != 0 || named.st_ino != opened.st_ino ||
            named.st_dev != opened.st_dev)
            continue;
        if (m_limit > 0 && S_ISREG(opened.st_mode) && opened.st_size > 0 &&
            opened.st_size + line.size() > m_limit) {
            if (RecordProblem why = rotate(); !why.isEmpty())
                return why;
            continue;
        }
        ssize_t written = 0;
        do {
            written = ::write(file.get(), line.constData(), size_t(line.size()));
        } while (written < 0 && errno == EINTR);
        if (written == line.size())
            return {};
        // Part of a line would be a damaged line for every reader: take it out again (a full disk).
        const int error = written < 0 ? errno : ENOSPC;
        if (written > 0 && S_ISREG(opened.st_mode)) {
            [[maybe_unused]] const int truncated = ::ftruncate(file.get(), opened.st_size);
        }
        return failed(QStringLiteral("cannot write to"), m_path, error);
    }
    return {QDir::toNativeSeparators(m_path), QStringLiteral("kept being replaced while it was written")};
}

RecordProblem RecordFile::rotate() const {
    const QStringList paths = generations();
    for (qsizetype i = paths.size() - 1; i >= 1; --i) {
        // Over the oldest kept one, which goes.
        if (::rename(QFile::encodeName(paths[i - 1]).constData(), QFile::encodeName(paths[i]).constData()) !=
                0 &&
            errno != ENOENT)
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
