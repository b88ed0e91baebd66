#pragma once

#include <QByteArray>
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
class RecordFile {
public:
    // A record file that reaches this size is rotated before the next line: it becomes
    // uploads.jsonl.1, the older ones move up one, and the oldest beyond the kept ones goes.
    static constexpr qint64 DefaultLimit = 10 * 1024 * 1024;
    static constexpr int Kept = 3;
    // How long a writer waits for another that holds the lock (it holds it for one write).
    static constexpr int LockWaitMs = 2000;

    // $XDG_STATE_HOME/corvane/uploads.jsonl; ~/.local/state/corvane/uploads.jsonl when the variable
    // is not set (or is not an absolute path, as the XDG rules say). On Windows
    // %LOCALAPPDATA%\corvane\uploads.jsonl.
    static QString defaultPath();

    explicit RecordFile(QString path = defaultPath(), qint64 limit = DefaultLimit);

    const QString &path() const { return m_path; }
    qint64 limit() const { return m_limit; }
    // The file and its rotated predecessors, newest first: uploads.jsonl, uploads.jsonl.1, ... .3.
    QStringList generations() const;

    // Appends one line, which ends in a line feed. The folder is made (0700) and the file created (0600)
    // when missing. Returns why the line could not be written; nothing once it is. A line that went in
    // only in part is taken out again.
    //
    // The record is never written through a symbolic link, nor in a folder or file that someone else owns
    // or may write to (the folders above may be root's; a sticky one such as /tmp may be writable by
    // all): such a folder or file is refused, as ssh refuses such keys, and the problem says which.
    RecordProblem append(const QByteArray &line) const;

private:
#ifdef Q_OS_UNIX
    // `folder`: the record's folder, open.
    RecordProblem rotate(int folder) const;
#else
    RecordProblem rotate() const;
#endif

    QString m_path;
    qint64 m_limit;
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
    // Waits until everything handed over so far is done; false when some was still waiting after
    // `timeoutMs`. A program waits here before it ends.
    static bool waitUntilWritten(int timeoutMs);
};
