#pragma once

#include "hexfileentry.h"
#include "port.h"
#include "upload.h"
#include "uploadestimate.h"
#include "uploadrecord.h"
#include "uploadstatus.h"

#include <QElapsedTimer>
#include <QObject>
#include <memory>
#include <optional>

// One instrument's upload from the terminal: an Upload whose events become a status the output reads,
// and whose questions the command line answers. Several run side by side on one event loop, each paced
// by its own line, all with the same file as it was read and checked once.
class PortUpload : public QObject {
    Q_OBJECT

public:
    struct Target {
        QString port;   // as the operator named it ("COM3" for "3", or the address)
        Port where;     // through the port map, or the address as given
        QString device; // the address it leads to
    };

    // `retries`: a failure the window would offer Retry for is retried that many times, a pause apart.
    PortUpload(const Target &target, std::shared_ptr<const HexFile> file, int retries,
               QObject *parent = nullptr);
    ~PortUpload() override;

    // Tests the port as the window does (open and close, nothing sent), then starts the upload. A port
    // that fails the test ends the upload at once.
    void start();
    // Ends the upload without starting it: the file was refused for every port, as `file` says.
    void fail(const Outcome &outcome, const HexFileEntry::Result &file);
    // Closes the port at once; nothing more goes out. The upload ends as interrupted.
    void interrupt();

    bool isDone() const { return m_status.stage == UploadStatus::Stage::Done; }
    // The status as of now (the progress figures are worked out on the spot).
    UploadStatus status() const;
    // The share of the file the line has carried, as status() would give it, without the rest: asked as
    // the lines go out.
    int percent() const;

    // The pause before a Retry, as long as an operator's hand would take; tests make it short.
    void setRetryPauseMs(int ms) { m_retryPauseMs = ms; }
    Upload &upload() { return m_upload; }
    const UploadRecord &record() const { return m_record; }
    // Tags the upload's record line carries besides the settings file's.
    void setRecordTags(const RecordTags &tags) { m_record.setTags(tags); }

signals:
    void stageChanged();
    void lineChanged();
    // What a box would have said, its whole text, and the reason the window puts after it (empty when
    // there is none); `error` when it says what went wrong (-q keeps those).
    void message(const QString &text, const QString &reason, bool error);
    void finished();

private:
    Upload::Progress progressNow() const;
    void portTested(const std::optional<Failure> &failure);
    void phaseChanged(Upload::Phase phase);
    void progressed(const Upload::Progress &progress);
    void failed(const Upload::FailureReport &report);
    void requested(const Upload::Request &request);
    void uploadFinished(const Upload::Outcome &outcome);
    void setStage(UploadStatus::Stage stage);
    void finish(const Outcome &outcome);
    // The instrument as the reasons name it: "COM3 \u00B7 ttyUSB0".
    QString portLabel() const;

    Target m_target;
    std::shared_ptr<const HexFile> m_file;
    int m_retries = 0;
    int m_retriesUsed = 0;
    int m_retryPauseMs = 1000;
    Upload m_upload;
    UploadRecord m_record{m_upload, UploadRecord::Via::Terminal};

    UploadStatus m_status;
    std::optional<QString> m_reply; // the instrument's, once the verdict has said which it is
    QElapsedTimer m_clock;
    qint64 m_lineNoticeMs = -LineNoticeMs; // when lineChanged was last emitted
    static constexpr qint64 LineNoticeMs = 10;
    UploadEstimate m_estimate;
};
