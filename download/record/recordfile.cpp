#include "recordfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <algorithm>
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
#include <grp.h>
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
    int release() { return std::exchange(m_fd, -1); }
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
// there may plant a link or a file of their own. A record shared by a lab's group lets that group write,
// deliberately, there and nowhere else: its own folder and files refuse only SharedOthersWrite.
constexpr mode_t OthersWrite = S_IWGRP | S_IWOTH;
constexpr mode_t SharedOthersWrite = OthersWrite & ~mode_t(S_IWGRP);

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

QString groupName(gid_t gid) {
    group entry{};
    group *found = nullptr;
    char buffer[4096];
    if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->gr_name)
        return QString::fromLocal8Bit(found->gr_name);
    return QStringLiteral("group %1").arg(gid);
}

// Why the folder of a record the lab shares cannot be trusted: nothing when it can. Root owns it, so no
// member can give it away or open it to all; its group may write, nobody else; set-group-ID, so every
// file made in it is the group's whoever makes it; not sticky, which would keep a user from rotating a
// file another user made.
QString unsharedFolder(const struct stat &info) {
    if (info.st_uid != 0)
        return QStringLiteral("Owned by %1, not by root").arg(userName(info.st_uid));
    if (info.st_mode & SharedOthersWrite)
        return QStringLiteral("Writable by others (mode %1)").arg(modeText(info.st_mode));
    if (!(info.st_mode & S_ISGID))
        return QStringLiteral("Not set-group-ID (mode %1): a file made in it would not be its group's")
            .arg(modeText(info.st_mode));
    if (info.st_mode & S_ISVTX)
        return QStringLiteral("Sticky (mode %1): one user could not rotate a file another user made")
            .arg(modeText(info.st_mode));
    return {};
}

// The shared record's file: its folder's group's, and writable by nobody outside that group.
QString unsharedFile(const struct stat &info, gid_t folderGroup) {
    if (info.st_mode & SharedOthersWrite)
        return QStringLiteral("Writable by others (mode %1)").arg(modeText(info.st_mode));
    if (info.st_gid != folderGroup)
        return QStringLiteral("In the group %1, not in its folder's group %2")
            .arg(groupName(info.st_gid), groupName(folderGroup));
    return {};
}

RecordProblem cannotUse(const QString &path, const QString &why) {
    return {QStringLiteral("cannot use ") + QDir::toNativeSeparators(path), why};
}

// Opens the record's folder, making what is missing for a private record (each folder 0700, private to
// its owner, as the XDG rules ask of the state folder; a shared record's folder is made once, by root),
// one name at a time from the folder above's descriptor: no name on the way is looked up twice, so
// nothing swapped in between a check and its use is ever used. A symbolic link on the way is followed
// only above the record's own folder, and only where it lies in a folder checked already; the record's
// own folder is never a link. Without `create` nothing is made, and a folder that is not there is said
// in `missing` as well.
RecordProblem openFolder(const QString &folder, bool shared, bool create, Descriptor &out,
                         bool *missing = nullptr) {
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
            if (errno == ENOENT && missing)
                *missing = true;
            if (errno != ENOENT || !create)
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
        if (const QString why = own && shared ? unsharedFolder(info) : untrusted(info, own, !own);
            !why.isEmpty())
            return cannotUse(path, why);
        if (name != QLatin1String(".."))
            reached = path;
    }
    out.reset(::dup(at.get()));
    return {};
}

// Another writer holds the lock for one write; one that holds it much longer is stuck.
bool lockWithin(int fd, int operation) {
    using namespace std::chrono;
    const auto until = steady_clock::now() + milliseconds(RecordFile::LockWaitMs);
    while (::flock(fd, operation | LOCK_NB) != 0) {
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

bool readAt(int fd, char *into, qint64 size, qint64 offset) {
    while (size > 0) {
        const ssize_t got = ::pread(fd, into, size_t(size), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        into += got;
        size -= got;
        offset += got;
    }
    return true;
}

// The SHA-256 of the last line of the file open at `fd`, `size` bytes long, with its line feed: read back
// from the end a block at a time to where the line starts, then hashed from there, so a long record costs
// no more than its last line. `cut`: the line has no line feed (a writer stopped in the middle of it);
// with `ending`, it is hashed as it will stand once one is added. Empty for an empty file; false when
// the file cannot be read.
bool lastLineSha256(int fd, qint64 size, QString &sha256, bool &cut, bool ending = false) {
    constexpr qint64 Block = 4096;
    sha256.clear();
    cut = false;
    if (size <= 0)
        return true;
    QByteArray block(Block, '\0');
    if (!readAt(fd, block.data(), 1, size - 1))
        return false;
    cut = block[0] != '\n';
    qint64 start = 0;
    for (qint64 searchEnd = cut ? size : size - 1; searchEnd > 0;) {
        const qint64 from = std::max<qint64>(0, searchEnd - Block);
        if (!readAt(fd, block.data(), searchEnd - from, from))
            return false;
        const qsizetype feed =
            QByteArrayView(block.constData(), qsizetype(searchEnd - from)).lastIndexOf('\n');
        if (feed >= 0) {
            start = from + feed + 1;
            break;
        }
        searchEnd = from;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (qint64 at = start; at < size;) {
        const qint64 length = std::min(Block, size - at);
        if (!readAt(fd, block.data(), length, at))
            return false;
        hash.addData(QByteArrayView(block.constData(), qsizetype(length)));
        at += length;
    }
    if (cut && ending)
        hash.addData("\n");
    sha256 = QString::fromLatin1(hash.result().toHex());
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

RecordFile::RecordFile(QString path, qint64 limit, Sharing sharing)
    : m_path(std::move(path)), m_limit(limit), m_sharing(sharing) {}

RecordProblem RecordFile::append(const QByteArray &line) const {
    return append([&line](const QString &) { return line; });
}

QStringList RecordFile::generations() const {
    QStringList paths{m_path};
    for (int i = 1; i <= Kept; ++i)
        paths << m_path + QLatin1Char('.') + QString::number(i);
    return paths;
}

#ifdef Q_OS_UNIX

RecordProblem RecordFile::append(const ChainedLine &makeLine) const {
    const bool shared = m_sharing == Sharing::Group;
    const QString folder = QFileInfo(m_path).absolutePath();
    Descriptor at;
    if (RecordProblem why = openFolder(folder, shared, !shared, at); !why.isEmpty())
        return why;
    struct stat folderInfo {};
    if (::fstat(at.get(), &folderInfo) != 0)
        return failed(QStringLiteral("cannot use"), folder, errno);
    const QString path = QFileInfo(m_path).absoluteFilePath();
    const QByteArray name = QFile::encodeName(QFileInfo(m_path).fileName());
    // Never through a link, and never blocking on something that is no file (a FIFO would wait for a
    // reader). Read as well: the chain needs the last line.
    constexpr int Flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // A writer that rotates the file or finds it rotated under its feet opens it again; a few turns are
    // plenty even with many writers at once.
    for (int turn = 0; turn < 16; ++turn) {
        // 0600: a user's record names people, computers and files, and lives in its owner's private state
        // folder; nobody else has anything to read there. A shared record is its group's.
        Descriptor file(shared ? ::openat(at.get(), name.constData(), Flags)
                               : ::openat(at.get(), name.constData(), Flags | O_CREAT, 0600));
        if (file.get() < 0 && errno == ENOENT && shared) {
            if (RecordProblem why = createShared(at.get(), name, path); !why.isEmpty())
                return why;
            continue;
        }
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
        if (const QString why =
                shared ? unsharedFile(opened, folderInfo.st_gid) : untrusted(opened, true, false);
            !why.isEmpty())
            return cannotUse(path, why);
        if (!lockWithin(file.get(), LOCK_EX)) {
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
        // The line before: this file's last, or for a file's first line the last of the file rotated
        // before it, which nobody rotates further while this file's lock is held.
        QString previous;
        bool cut = false;
        if (opened.st_size > 0) {
            if (!lastLineSha256(file.get(), opened.st_size, previous, cut, true))
                return failed(QStringLiteral("cannot read"), path, errno);
        } else if (RecordProblem why = lastRotatedLine(at.get(), previous); !why.isEmpty()) {
            return why;
        }
        // A line an earlier writer left without its end (it stopped half way) is ended first, so the new
        // line does not run on from it; the chain names it as it then stands. Unless the file is rotated
        // first: the next turn finds it as it was left.
        const QByteArray line = makeLine(previous);
        const QByteArray bytes = cut ? '\n' + line : line;
        if (m_limit > 0 && opened.st_size > 0 && opened.st_size + bytes.size() > m_limit) {
            if (RecordProblem why = rotate(at.get()); !why.isEmpty())
                return why;
            continue;
        }
        qsizetype done = 0;
        int error = 0;
        while (done < bytes.size()) {
            const ssize_t written =
                ::write(file.get(), bytes.constData() + done, size_t(bytes.size() - done));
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
        if (done == bytes.size())
            return {};
        // Part of a line would be a damaged line for every reader: take it out again (a full disk).
        if (done > 0) {
            [[maybe_unused]] const int truncated = ::ftruncate(file.get(), opened.st_size);
        }
        return failed(QStringLiteral("cannot write to"), path, error);
    }
    return {QDir::toNativeSeparators(path), QStringLiteral("kept being replaced while it was written")};
}

RecordProblem RecordFile::placeProblem() const {
    const bool shared = m_sharing == Sharing::Group;
    const QString folder = QFileInfo(m_path).absolutePath();
    Descriptor at;
    bool missing = false;
    if (RecordProblem why = openFolder(folder, shared, false, at, &missing); !why.isEmpty())
        return missing && !shared ? RecordProblem{} : why;
    struct stat folderInfo {};
    if (::fstat(at.get(), &folderInfo) != 0)
        return failed(QStringLiteral("cannot use"), folder, errno);
    const QString path = QFileInfo(m_path).absoluteFilePath();
    const QByteArray name = QFile::encodeName(QFileInfo(m_path).fileName());
    const Descriptor file(
        ::openat(at.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        if (errno == ELOOP)
            return cannotUse(path, QStringLiteral("Is a symbolic link"));
        if (errno != ENOENT)
            return failed(QStringLiteral("cannot open"), path, errno);
        // The file is made at the first upload: the folder must let this user make it.
        if (::faccessat(at.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
            return failed(QStringLiteral("cannot create"), path, errno);
        return {};
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return failed(QStringLiteral("cannot use"), path, errno);
    if (!S_ISREG(info.st_mode))
        return cannotUse(path, QStringLiteral("Not a regular file"));
    if (const QString why = shared ? unsharedFile(info, folderInfo.st_gid) : untrusted(info, true, false);
        !why.isEmpty())
        return cannotUse(path, why);
    if (::faccessat(at.get(), name.constData(), R_OK | W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
        return failed(QStringLiteral("cannot open"), path, errno);
    return {};
}

RecordProblem RecordFile::createShared(int folder, const QByteArray &name, const QString &path) const {
    // Made under another name with its mode set, then linked into place: a file that shows up half made
    // (0640 after a umask of 022) would lock the other users out.
    const QByteArray made = '.' + name + ".new." + QByteArray::number(qint64(::getpid()));
    const Descriptor file(::openat(folder, made.constData(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0660));
    if (file.get() < 0)
        return failed(QStringLiteral("cannot create"), path, errno);
    int error = 0;
    if (::fchmod(file.get(), 0660) != 0 ||
        (::linkat(folder, made.constData(), folder, name.constData(), 0) != 0 && errno != EEXIST))
        error = errno;
    ::unlinkat(folder, made.constData(), 0);
    return error ? failed(QStringLiteral("cannot create"), path, error) : RecordProblem{};
}

RecordProblem RecordFile::lastRotatedLine(int folder, QString &sha256) const {
    const QString path = generations().value(1);
    const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
    const Descriptor file(
        ::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        if (errno == ENOENT)
            return {};
        if (errno == ELOOP)
            return cannotUse(path, QStringLiteral("Is a symbolic link"));
        return failed(QStringLiteral("cannot open"), path, errno);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return failed(QStringLiteral("cannot read the size of"), path, errno);
    if (!S_ISREG(info.st_mode))
        return cannotUse(path, QStringLiteral("Not a regular file"));
    bool cut = false;
    if (!lastLineSha256(file.get(), info.st_size, sha256, cut))
        return failed(QStringLiteral("cannot read"), path, errno);
    return {};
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

RecordFile::Snapshot RecordFile::snapshot() const {
    const QStringList paths = generations();
    // A rotation between two opens would show one file twice: then once more, from the start.
    for (int attempt = 0;; ++attempt) {
        Snapshot shot;
        QList<QPair<dev_t, ino_t>> seen;
        bool moved = false;
        int locked = -1;
        for (qsizetype g = 0; g < paths.size() && !moved; ++g) {
            const QByteArray name = QFile::encodeName(paths[g]);
            // Without O_NONBLOCK the open itself waits for a FIFO's writer.
            Descriptor fd(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            struct stat info {};
            if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
                if (errno != ENOENT)
                    shot.errors << QDir::toNativeSeparators(paths[g]) + QStringLiteral(": ") +
                                       qt_error_string(errno);
                continue;
            }
            if (!S_ISREG(info.st_mode)) {
                shot.errors << QDir::toNativeSeparators(paths[g]) + QStringLiteral(": not a regular file");
                continue;
            }
            ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
            if (g == 0) {
                // Held while the files are opened: no writer is in the middle of a line, and no rotation
                // in the middle of its renames.
                if (!lockWithin(fd.get(), LOCK_SH)) {
                    shot.errors << QDir::toNativeSeparators(paths[g]) +
                                       QStringLiteral(": locked by another program for %1 seconds")
                                           .arg(LockWaitMs / 1000);
                    return shot;
                }
                struct stat named {};
                moved = ::stat(name.constData(), &named) != 0 || named.st_ino != info.st_ino ||
                        named.st_dev != info.st_dev || ::fstat(fd.get(), &info) != 0;
                locked = fd.get();
            }
            const QPair<dev_t, ino_t> identity(info.st_dev, info.st_ino);
            moved = moved || seen.contains(identity);
            seen << identity;
            auto file = std::make_shared<QFile>();
            if (!file->open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
                shot.errors << QDir::toNativeSeparators(paths[g]) + QStringLiteral(": ") +
                                   file->errorString();
                continue;
            }
            fd.release();
            shot.files.prepend({paths[g], file, qint64(info.st_size), g == Kept});
        }
        if (locked >= 0)
            ::flock(locked, LOCK_UN);
        if (!moved || attempt >= 8)
            return shot;
    }
}

#else

namespace {

// The SHA-256 of a file's last line, with its line feed; empty for an empty or missing file.
QString lastLineSha256(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = file.readAll();
    if (all.isEmpty())
        return {};
    const qsizetype start = all.lastIndexOf('\n', all.endsWith('\n') ? all.size() - 2 : all.size() - 1) + 1;
    return QString::fromLatin1(QCryptographicHash::hash(all.mid(start), QCryptographicHash::Sha256).toHex());
}

} // namespace

// Elsewhere a lock file beside the record stands in for flock, and QFile appends.
RecordProblem RecordFile::append(const ChainedLine &makeLine) const {
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(folder))
        return {QStringLiteral("cannot create ") + QDir::toNativeSeparators(folder),
                QStringLiteral("failed")};
    QLockFile lock(m_path + QStringLiteral(".lock"));
    if (!lock.tryLock(LockWaitMs))
        return {QDir::toNativeSeparators(m_path), QStringLiteral("locked by another program")};
    QFile file(m_path);
    QString previous = lastLineSha256(file.size() > 0 ? m_path : generations().value(1));
    QByteArray line = makeLine(previous);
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

RecordProblem RecordFile::placeProblem() const {
    return {};
}

RecordFile::Snapshot RecordFile::snapshot() const {
    Snapshot shot;
    const QStringList paths = generations();
    for (qsizetype g = 0; g < paths.size(); ++g) {
        auto file = std::make_shared<QFile>(paths[g]);
        if (!file->exists())
            continue;
        if (!file->open(QIODevice::ReadOnly)) {
            shot.errors << QDir::toNativeSeparators(paths[g]) + QStringLiteral(": ") + file->errorString();
            continue;
        }
        shot.files.prepend({paths[g], file, file->size(), g == Kept});
    }
    return shot;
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
    return write([file, line = std::move(line)] { return file.append(line()); });
}

RecordWrite RecordWriter::write(std::function<RecordProblem()> write) {
    RecordWrite written;
    written.m_shared = std::make_shared<RecordWrite::Shared>();
    post([write = std::move(write), shared = written.m_shared] {
        RecordProblem why = write();
        if (why.isEmpty()) {
            shared->state.store(RecordWrite::State::Written, std::memory_order_release);
        } else {
            shared->problem = std::move(why);
            shared->state.store(RecordWrite::State::Failed, std::memory_order_release);
        }
    });
    return written;
}

bool RecordWriter::waitUntilWritten(int timeoutMs) {
    Queue &q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    return q.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return q.jobs.empty() && !q.busy; });
}
