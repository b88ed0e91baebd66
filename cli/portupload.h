#pragma once

#include "commandframes.h"
#include "downloadhost.h"
#include "hexdownload.h"
#include "mscomm.h"
#include "terminaldialogs.h"
#include "uploadstatus.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>

// One instrument's upload from the terminal: its own serial control, reply state, boxes and download,
// so several run side by side on one event loop, each paced by its own line. It stands where the
// window stands for the download: status line, bar and verdict timer become a status the output reads.
class PortUpload : public QObject, public DownloadHost {
    Q_OBJECT

public:
    struct Target {
        QString port; // as the operator named it
        qint16 number = 0;
        QString device;
    };

    // What the file holds, read once before the upload: characters before each line, so the progress can
    // say how much of the file the line has carried.
    struct FileFacts {
        QList<qint64> charactersBefore; // [n]: characters of lines 1..n; size lines + 1
        qint64 characters() const { return charactersBefore.isEmpty() ? 0 : charactersBefore.constLast(); }

        // Reads the file as the download's line reader splits it; throws the reader's failures.
        static FileFacts read(const QString &path);
    };

    PortUpload(const Target &target, const QString &file, const FileFacts &facts,
               TerminalDialogs::Policy policy, QObject *parent = nullptr);
    ~PortUpload() override;

    // Tests the port as the window does (open and close, nothing sent), then starts the download. A port
    // that fails the test ends the upload at once.
    void start();
    // Ends the upload without starting it.
    void fail(const Outcome &outcome);
    // Closes the port at once; nothing more goes out. The upload ends as interrupted.
    void interrupt();

    bool isDone() const { return m_status.stage == UploadStatus::Stage::Done; }
    // The status as of now (the progress figures are worked out on the spot).
    UploadStatus status() const;

    // Where the pause before a Retry runs; tests make it short.
    void setRetryPauseMs(int ms) { m_retryPauseMs = ms; }
    // Only for the tests: the serial control, to look at its port.
    MSComm &comm() { return m_comm; }

    // DownloadHost
    Dialogs &dialogs() override { return m_dialogs; }
    void setLabel2Caption(const QString &caption) override;
    void setLabel2Visible(bool) override {}
    void setProgressBarMax(int max) override;
    void setProgressBarValue(int value) override;
    void setProgressBarVisible(bool) override {}
    void setCmdLoadVisible(bool) override {}
    void setTimer1Enabled(bool enabled) override;

signals:
    void stageChanged();
    void lineChanged();
    // A box's text, one line, for the operator.
    void message(const QString &text);
    void finished();

private:
    void setStage(UploadStatus::Stage stage);
    void downloadFinished();
    void noteLineFailure();
    bool pauseBeforeRetry();
    void finish(const Outcome &outcome);

    Target m_target;
    FileFacts m_facts;
    MSComm m_comm;
    ReplyState m_replies;
    TerminalDialogs m_dialogs;
    HexDownload m_download;
    QTimer m_timer1;

    UploadStatus m_status;
    QElapsedTimer m_clock;
    qint64 m_sendingSinceMs = -1;
    qint64 m_settlingSinceMs = -1;
    int m_queuedAtSettling = 0;
    qint64 m_verifyingSinceMs = -1;
    bool m_interrupted = false;
    int m_retryPauseMs = 1000;
    // Why the port failed before the file went out: the download gives up there without saying.
    Outcome m_portFailure;
};
