#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

// Why a line could not be written: what was tried, and the system's reason.
struct RecordProblem {
    QString what;   // "cannot create /home/anna/.local/state/corvane"
    QString reason; // "Permission denied"

    bool isEmpty() const { return reason.isEmpty(); }
    // "cannot create /home/anna/.local/state/corvane: Permission denied"
    QString text() const;
};

// The upload record on disk: JSON Lines that any number of processes append to at once, each line
// whole. A line goes in with one write() to a file opened for appending, under an advisory lock
// (flock), so no two lines ever interleave; the rotation runs under the same lock, so two writers never
// rotate the same file twice and no line lands in a file that was just rotated away.
//
// The lines form a chain: a line made under the lock learns the SHA-256 of the line before it (in its
// own file, or the last of the file rotated before it), so whoever edits, removes, inserts or moves a
// line breaks the chain at the line after. Reading that last line is part of the append, under the lock,
// so many writers keep the chain whole.
class RecordFile {
public:
    // A record file that reaches this size is rotated before the next line: it becomes
    // uploads.jsonl.1, the older ones move up one, and the oldest beyond the kept ones goes.
    static constexpr qint64 DefaultLimit = 10 * 1024 * 1024;
    static constexpr int Kept = 3;
    // How long a writer waits for another that holds the lock (it holds it for one write).
    static constexpr int LockWaitMs = 2000;

    // Whose record it is. A user's own record is private to them. A lab's shared record lies in a folder
    // that root owns and the lab's group may write to, set-group-ID so that each file in it is the
    // group's; its file is the group's, and nobody outside the group may write to either.
    enum class Sharing { Private, Group };

    // $XDG_STATE_HOME/corvane/uploads.jsonl; ~/.local/state/corvane/uploads.jsonl when the variable
    // is not set (or is not an absolute path, as the XDG rules say). On Windows
    // %LOCALAPPDATA%\corvane\uploads.jsonl.
    static QString defaultPath();

    explicit RecordFile(QString path = defaultPath(), qint64 limit = DefaultLimit,
                        Sharing sharing = Sharing::Private);

    const QString &path() const { return m_path; }
    qint64 limit() const { return m_limit; }
    Sharing sharing() const { return m_sharing; }
    // The file and its rotated predecessors, newest first: uploads.jsonl, uploads.jsonl.1, ... .3.
    QStringList generations() const;

    // Makes a line, under the lock, from the SHA-256 (lower-case hex) of the line before it in the
    // record: of its bytes as stored, with its line feed. Empty for the record's first line.
    using ChainedLine = std::function<QByteArray(const QString &previousSha256)>;

    // Appends one line, which ends in a line feed. A private record's folder is made (0700) and its file
    // created (0600) when missing; a shared record's folder must be there, and its file is created 0660.
    // Returns why the line could not be written; nothing once it is. A line that went in only in part is
    // taken out again; a last line that some earlier crash left without its line feed gets one first.
    //
    // The record is never written through a symbolic link, nor in a folder or file that someone else owns
    // or may write to (the folders above may be root's; a sticky one such as /tmp may be writable by
    // all): such a folder or file is refused, as ssh refuses such keys, and the problem says which. A
    // shared record lets its group write, and no one else.
    RecordProblem append(const ChainedLine &line) const;
    RecordProblem append(const QByteArray &line) const;

    // Why a line could not be written here now, found without writing or making anything (a private
    // record's folder that is not there yet is made at the first line); empty when it could.
    RecordProblem placeProblem() const;

    // The record's files as they stood at one moment, oldest first, each open for reading with the size
    // it had then: no writer was in the middle of a line, nor a rotation in the middle of its renames.
    struct Snapshot {
        struct File {
            QString path;
            std::shared_ptr<QFile> file;
            qint64 size = 0;
            bool lastKept = false; // the oldest generation kept: the one before it was rotated away
        };
        QList<File> files;
        QStringList errors; // "PATH: why" for a file that is there but cannot be read
    };
    Snapshot snapshot() const;

private:
#ifdef Q_OS_UNIX
    // `folder`: the record's folder, open.
    RecordProblem rotate(int folder) const;
    RecordProblem createShared(int folder, const QByteArray &name, const QString &path) const;
    // The SHA-256 of the last line of the file rotated last; empty when there is none.
    RecordProblem lastRotatedLine(int folder, QString &sha256) const;
#else
    RecordProblem rotate() const;
#endif

    QString m_path;
    qint64 m_limit;
    Sharing m_sharing;
};

// One line on its way to the record file.
class RecordWrite {
public:
    enum class State { Waiting, Written, Failed };
    State state() const;
    // Why it could not be written, once it failed.
    RecordProblem problem() const;

private:
    friend class RecordWriter;
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

// Writes record lines on a thread of its own, one after another in the order given, so a slow disk, a
// lock held elsewhere or a network folder that does not answer never holds up an upload, its timing or
// the window.
class RecordWriter {
public:
    // Runs `job` on the writer's thread, after everything handed over before it: work a line needs that
    // may take a while (asking the system what a device is).
    static void post(std::function<void()> job);
    // Appends the line `line` makes, on the writer's thread, after everything handed over before it.
    static RecordWrite append(const RecordFile &file, std::function<QByteArray()> line);
    // Runs `write` on the writer's thread, after everything handed over before it: a line whose file and
    // form are worked out there.
    static RecordWrite write(std::function<RecordProblem()> write);
    // Waits until everything handed over so far is done; false when some was still waiting after
    // `timeoutMs`. A program waits here before it ends.
    static bool waitUntilWritten(int timeoutMs);
};
