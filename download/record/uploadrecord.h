#pragma once

#include "hexfileentry.h"
#include "port.h"
#include "portinfo.h"
#include "recordfile.h"
#include "recordsettings.h"
#include "upload.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

// One upload as the record keeps it: one line of JSON. The names of its members are the record's
// format, which scripts rely on: README and man page describe each.
struct RecordEntry {
    QDateTime started; // UTC
    QDateTime ended;
    QString user;
    QString host;
    QString version; // the program's, as --version prints it
    QString via;     // "window" or "terminal"
    RecordTags tags; // the operator's, the work order's, ...: the settings file's, and --tag

    QString port;    // "COM5", or the address the operator gave
    int com = 0;     // the COM number; 0 for a port named by its address
    QString address; // the device (or network address) the port led to
    QString device;  // what the system says the device is; empty when it says nothing
    QString manufacturer;
    QString serialNumber;

    QString file;          // the path as chosen
    qint64 fileSize = -1;  // bytes; -1 when the file could not be read
    int fileLines = -1;    // lines as the upload counts them
    QString fileSha256;    // lower-case hex, of the bytes the upload read; empty when not read
    QString outcome;       // "accepted", "not accepted", "failed", "cancelled", "interrupted", "closed"
    QString why;           // not accepted: "rejected", "no reply", "only echo"; cancelled: "file check"
    int failureNumber = 0; // failed: the failure's number
    QString failure;       // failed: its sentence
    std::optional<QString> reply; // the instrument's reply text at the verdict; none without a verdict

    // A failure met on the way, whether Retry then went on or not.
    struct FailureMet {
        int number = 0;
        int step = 0;  // the upload's step; 0 when it failed before the upload ran
        QString phase; // its phase, as phaseWord() says it
        QDateTime at;  // UTC
    };
    QList<FailureMet> failures; // in the order met
    int retries = 0;            // how many times Retry was answered

    // The chain: the SHA-256 of the line before this one in the record, empty for the record's first.
    QString previousSha256;
    // Read back: false for a line written before the record had its chain (no such member).
    bool chained = true;

    // The line as it is stored, ending in a line feed. Control characters in any text (a reply may hold
    // any byte) are escaped, so the line shows nothing raw when printed.
    QByteArray toJsonLine() const;
    // A stored line back; nothing, with the reason in `why`, for a line that is no upload record.
    static std::optional<RecordEntry> fromJson(QByteArrayView line, QString *why = nullptr);
    // What in a stored line this program would never have written (a member of the wrong kind, an
    // outcome it has no word for, a time that does not add up); empty when every member is as written.
    static QString fieldProblem(QByteArrayView line);

    // The record's words: each outcome, each reason, each phase of the upload, in one place.
    static const QStringList &outcomeWords();
    static QString phaseWord(Upload::Phase phase);
};

// Listens to an Upload and writes one RecordEntry when it ends, however it ends: the instrument's
// verdict, a failure given up, the File Check answered No, the port closed from outside, or the program
// ending in the middle. The line is written on the record writer's thread: whether or not it can be
// written, the upload, its bytes, its timing and its verdict stay as they are. An upload whose file was
// never chosen (the file dialog cancelled) leaves no line: no firmware went anywhere.
//
// The verdict is written as it is given, before a host shows its box: a window closed while the box is
// up has its line already. A host that shows the verdict in a modal box makes this record before it
// connects its own handlers.
class UploadRecord : public QObject {
    Q_OBJECT

public:
    enum class Via { Window, Terminal };

    UploadRecord(Upload &upload, Via via, QObject *parent = nullptr);
    ~UploadRecord() override;

    // Tags of this upload's own (the terminal's --tag), over the settings file's.
    void setTags(const RecordTags &tags) { m_tags = tags; }

    // An upload its host ended before the upload itself ran: the port failed the terminal's port test,
    // or the command was interrupted before the port was tested.
    void portFailed(const Port &port, std::shared_ptr<const HexFile> file, const Failure &failure);
    void interruptedBeforeStart(const Port &port, std::shared_ptr<const HexFile> file);
    // A file that never went to the port: it could not be read, or the File Check answered No.
    void fileRefused(const Port &port, const HexFileEntry::Result &file);
    // The program ends now: an upload still running is recorded as closed in the middle.
    void programEnding();

    // Why the last line could not be written; nothing while it is on its way and once it is written.
    RecordProblem problem() const;
    bool isWriting() const;

signals:
    // The last line could not be written, and why; once per line.
    void notWritten(const RecordProblem &why);

private:
    void phaseChanged(Upload::Phase phase);
    void verdictGiven(const Upload::Verdict &verdict);
    void failureMet(const Upload::FailureReport &report);
    void finished(const Upload::Outcome &outcome);
    void ensureRun();
    RecordEntry startedNow(const Port &port, const QString &path, const std::shared_ptr<const HexFile> &file,
                           const std::optional<Failure> &failure = {}, const QString &phase = {});
    void lookUpDevice(const QString &address);
    RecordEntry entry(const Port &port, const QString &path,
                      const std::shared_ptr<const HexFile> &file) const;
    void write(const RecordEntry &entry);
    void poll();

    Upload &m_upload;
    Via m_via;
    RecordTags m_tags;
    QTimer m_poll;
    std::optional<RecordWrite> m_write;

    // The upload that runs now.
    bool m_inRun = false;
    bool m_recorded = false;
    QDateTime m_started;
    QList<RecordEntry::FailureMet> m_failures;
    int m_retries = 0;
    QString m_address;
    // What the system says the device is: asked on the writer's thread (it takes a while), and read there
    // when the line is made.
    std::shared_ptr<PortInfo::Details> m_device;
};
