#pragma once

#include "delayms.h"
#include "dialogs.h"
#include "linereader.h"
#include "preflight.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

class DownloadHost;
class Failure;
class MSComm;
struct ReplyState;

// The upload of one Intel HEX file: file dialog, "P" frame, the file's lines, the verification frames,
// and later the verdict. An explicit step sequence with a current step, so Retry repeats exactly the
// step that failed with every working value as the failure left it.
//
// Each step runs from an event: DownloadHexFile runs the steps up to the first wait and returns; the
// paced waits are timers, and the sending step goes on whenever the line has taken enough. Only the
// boxes the download shows itself run an event loop of their own.
class HexDownload : public QObject {
    Q_OBJECT

public:
    static constexpr qint32 WaitAfterOpenMs = 500;
    static constexpr qint32 WaitAfterProgramCommandMs = 2000;
    static constexpr qint32 WaitForAcceptanceMs = 5000;
    static constexpr int VerdictDelayMs = 200;
    // The sending step waits until this much of the output queue is free again, so it wakes a few
    // times a second instead of once per character; the rest (0.4 s at 9600 baud) keeps the wire busy
    // meanwhile.
    static constexpr int RefillChunk = 128;

    HexDownload(DownloadHost &host, MSComm &comm, ReplyState &replies, QObject *parent = nullptr);
    ~HexDownload() override;

    // Starts the download on COM<commPortNumber> and returns at its first wait, or once it was given
    // up. Only a failure in the first three steps escapes. Refused while a download runs.
    void DownloadHexFile(qint16 commPortNumber);

    // The verdict timer's event.
    void Timer1_Timer();

    // The read-error box's text for a failure with the file at `path`.
    static QString readErrorText(const QString &path, const Failure &failure);

    int currentStep() const { return m_step; }
    // From DownloadHexFile to the end: the verdict given, the download given up, or no file.
    bool isRunning() const { return m_running; }

    // How long the paced wait of a step really lasts, given what the step asks; called as the wait
    // starts. Tests put short waits here, and act "during" a wait.
    using WaitPlan = std::function<qint32(int step, qint32 milliseconds)>;
    void setWaitPlan(WaitPlan plan) { m_waitPlan = std::move(plan); }

signals:
    void finished();

private:
    // The check of the file before the port opens, between the file's choice and the status line.
    enum : int { Done = 0, Paused = -1, PreflightStep = 106 };

    void runSteps();
    int runStep(int step);
    int delay(qint32 milliseconds, int next);
    bool lineHasAtMost(int count);
    int waitForLine(int count);
    void resumeAfterWait();
    void resumeWhenLineReady();
    void noFileExit();
    bool readErrorBoxSaysRetry(const Failure &failure);
    bool fileCheckBoxSaysSend(const PreflightResult &result);
    void giveUp();
    void end();
    void stopWaiting();
    void closePort();

    DownloadHost &m_host;
    MSComm &m_comm;
    ReplyState &m_replies;
    CommonDialog m_dialog;
    WaitPlan m_waitPlan;
    DelayMs m_delay;
    QTimer m_continue;

    bool m_running = false;
    bool m_inSteps = false;
    bool m_waitingForLine = false;
    bool m_verdictPending = false;
    int m_afterWait = Done;

    // Working values of one download.
    int m_step = Done;
    qint16 m_commPortNumber = 0;
    QString m_filePath;
    QString m_fileTitle;
    LineReader m_file;
    Preflight m_preflight;
    QString m_line;
    qint16 m_lineCounter = 0;
    qint16 m_lineLength = 0;
    qint16 m_characterIndex = 0;
};
