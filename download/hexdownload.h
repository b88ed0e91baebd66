#pragma once

#include "dialogs.h"
#include "linereader.h"

#include <QString>
#include <functional>

class DownloadHost;
class Failure;
class MSComm;
struct ReplyState;

// The upload of one Intel HEX file: file dialog, "P" frame, the file's lines, the verification frames,
// and later the verdict. An explicit step sequence with a current step, so Retry repeats exactly the
// step that failed with every working value as the failure left it.
class HexDownload {
public:
    static constexpr qint32 WaitAfterOpenMs = 500;
    static constexpr qint32 WaitAfterProgramCommandMs = 2000;
    static constexpr qint32 WaitForAcceptanceMs = 5000;
    static constexpr int VerdictDelayMs = 200;

    HexDownload(DownloadHost &host, MSComm &comm, ReplyState &replies);

    // Runs the download on COM<commPortNumber>. Returns with the port open and the verdict timer
    // running, or after the download was given up. Only a failure in the first three steps escapes.
    void DownloadHexFile(qint16 commPortNumber);

    // The verdict timer's event.
    void Timer1_Timer();

    int currentStep() const { return m_step; }

    // The paced waits of steps 16, 18 and 38 (DelayMs unless replaced). Tests put a short wait here
    // that records what was asked, so a download does not take 7.5 s each time.
    using Wait = std::function<void(qint32 milliseconds)>;
    void setWait(Wait wait);

private:
    enum : int { Done = 0 };

    int runStep(int step);
    void sendWhenLineTakesIt(const QString &character);
    void noFileExit();
    bool readErrorBoxSaysRetry(const Failure &failure);
    void giveUp();
    void closePort();

    DownloadHost &m_host;
    MSComm &m_comm;
    ReplyState &m_replies;
    CommonDialog m_dialog;
    Wait m_wait;

    // Working values of one download.
    int m_step = Done;
    qint16 m_commPortNumber = 0;
    QString m_filePath;
    QString m_fileTitle;
    LineReader m_file;
    QString m_line;
    qint16 m_lineCounter = 0;
    qint16 m_lineLength = 0;
    qint16 m_characterIndex = 0;
};
