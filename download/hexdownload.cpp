#include "hexdownload.h"

#include "commandframes.h"
#include "dialogs.h"
#include "downloadhost.h"
#include "failure.h"
#include "mscomm.h"

#include <QElapsedTimer>

namespace {

// The longest the steps run before the window's events get a turn (a large file's counting pass).
constexpr qint64 SliceMs = 10;

const QString crlf = QStringLiteral("\r\n");

} // namespace

HexDownload::HexDownload(DownloadHost &host, MSComm &comm, ReplyState &replies, QObject *parent)
    : QObject(parent), m_host(host), m_comm(comm), m_replies(replies), m_dialog(host.dialogs()) {
    connect(&m_delay, &DelayMs::done, this, &HexDownload::resumeAfterWait);
    connect(&m_comm, &MSComm::OutBufferLow, this, &HexDownload::resumeWhenLineReady);
    m_continue.setSingleShot(true);
    m_continue.setInterval(0);
    connect(&m_continue, &QTimer::timeout, this, &HexDownload::runSteps);
}

HexDownload::~HexDownload() {
    stopWaiting();
}

void HexDownload::DownloadHexFile(qint16 commPortNumber) {
    if (m_running)
        return;
    m_running = true;
    m_verdictPending = false;
    m_commPortNumber = commPortNumber;
    m_file.close();
    m_line.clear();
    m_lineCounter = m_lineLength = m_characterIndex = 0;
    m_filePath.clear();
    m_fileTitle.clear();
    m_step = 1;
    runSteps();
}

void HexDownload::runSteps() {
    if (m_inSteps || m_step == Done)
        return;
    m_inSteps = true;
    QElapsedTimer slice;
    slice.start();
    while (m_step != Done) {
        if (slice.elapsed() >= SliceMs) {
            m_continue.start();
            break;
        }
        int next = Done;
        try {
            next = runStep(m_step);
        } catch (const Failure &failure) {
            if (m_step <= 3) {
                m_step = Done;
                m_running = false;
                m_inSteps = false;
                throw;
            }
            // A file the passes could not send whole is reported as they would report it, but before
            // anything went out: Cancel sends nothing.
            if (m_step == PreflightStep) {
                if (readErrorBoxSaysRetry(failure))
                    continue;
                noFileExit();
                break;
            }
            if (m_step <= 18) {
                noFileExit();
                break;
            }
            if (!readErrorBoxSaysRetry(failure)) {
                giveUp();
                break;
            }
            // Retry: the same step again, working values as the failure left them.
            continue;
        }
        if (next == Paused)
            break;
        m_step = next;
    }
    m_inSteps = false;
}

int HexDownload::delay(qint32 milliseconds, int next) {
    m_afterWait = next;
    m_delay.start(m_waitPlan ? m_waitPlan(m_step, milliseconds) : milliseconds);
    return Paused;
}

bool HexDownload::lineHasAtMost(int count) {
    if (m_comm.lineInTrouble())
        m_comm.throwIfLineFailed();
    if (m_comm.OutBufferCount() <= count)
        return true;
    waitForLine(count);
    return false;
}

int HexDownload::waitForLine(int count) {
    m_waitingForLine = true;
    m_comm.notifyOutBufferAtMost(count);
    return Paused;
}

void HexDownload::resumeAfterWait() {
    m_step = m_afterWait;
    runSteps();
}

void HexDownload::resumeWhenLineReady() {
    if (!m_waitingForLine)
        return;
    m_waitingForLine = false;
    runSteps();
}

int HexDownload::runStep(int step) {
    // One case per step, so the code reads against the step table.
    // clang-format off
    switch (step) {
    // Choosing the file.
    case 1: m_dialog.CancelError = true; return 2;
    case 2: m_dialog.FileName = QStringLiteral("*.hex"); return 3;
    case 3: m_dialog.DialogTitle = QStringLiteral("Browse for file to download..."); return 4;
    case 4: m_dialog.ShowOpen(); return 5;
    case 5: m_filePath = m_dialog.FileName; return 6;
    case 6: m_fileTitle = m_dialog.FileTitle; return PreflightStep;
    case PreflightStep: {
        if (!m_preflight.isActive())
            m_preflight.start(m_filePath);
        if (!m_preflight.proceed(SliceMs / 2))
            return PreflightStep;
        const PreflightResult result = m_preflight.result();
        if (result.failure)
            throw *result.failure;
        if (result.problemLine != 0 && !fileCheckBoxSaysSend(result)) {
            noFileExit();
            return Paused;
        }
        return 7;
    }
    // Preparing.
    case 7: m_host.setProgressBarValue(0); return 8;
    case 8: m_host.setLabel2Visible(true); return 9;
    case 9: m_host.setProgressBarVisible(true); return 10;
    case 10:
        m_host.setLabel2Caption(QStringLiteral("Downloading ") + m_fileTitle + QStringLiteral(" to the machine..."));
        return 11;
    case 11: m_comm.setCommPort(m_commPortNumber); return 12;
    case 12: m_comm.setSettings(QStringLiteral("9600,N,8,1")); return 13;
    case 13: m_comm.setHandshaking(0); return 14;
    case 14: m_comm.setInputLen(1); return 15;
    case 15: m_comm.setPortOpen(true); return 16;
    case 16: return delay(WaitAfterOpenMs, 17);
    case 17: {
        QString value = QStringLiteral("0");
        SendCommand(m_comm, QStringLiteral("P"), value);
        return 18;
    }
    // The instrument gets its two seconds once the frame has left the line.
    case 18: return lineHasAtMost(0) ? delay(WaitAfterProgramCommandMs, 19) : Paused;
    // Counting pass: only to size the bar before the first byte goes out.
    case 19: m_lineCounter = 0; return 20;
    case 20: m_file.open(m_filePath); return 21;
    case 21: m_line = m_file.readLine(); return 22;
    case 22: m_lineCounter = checkedInt16(qint64(m_lineCounter) + 1); return 23;
    case 23: return m_file.atEnd() ? 24 : 21;
    case 24: m_file.close(); return 25;
    case 25: m_host.setProgressBarMax(m_lineCounter); return 26;
    // Sending pass: every character of every line, no line ends, nothing in between.
    case 26: m_lineCounter = 0; return 27;
    case 27: m_file.open(m_filePath); return 28;
    case 28: m_line = m_file.readLine(); return 29;
    case 29: m_lineLength = checkedInt16(m_line.size()); return 30;
    case 30: m_lineCounter = checkedInt16(qint64(m_lineCounter) + 1); return 31;
    case 31: m_host.setProgressBarValue(m_lineCounter); return 32;
    case 32: m_characterIndex = 1; return m_characterIndex > m_lineLength ? 35 : 33;
    case 33:
        // A full queue waits for the line; a line in trouble lets Output say what is wrong.
        if (m_comm.OutBufferCount() >= MSComm::OutBufferSize && !m_comm.lineInTrouble())
            return waitForLine(MSComm::OutBufferSize - RefillChunk);
        m_comm.setOutput(m_line.mid(m_characterIndex - 1, 1));
        return 34;
    case 34:
        m_characterIndex = checkedInt16(qint64(m_characterIndex) + 1);
        return m_characterIndex > m_lineLength ? 35 : 33;
    case 35: return m_file.atEnd() ? 36 : 28;
    case 36: m_file.close(); return 37;
    // Settling: replies sent during the stream are handled in this wait, then forgotten at step 39. The
    // instrument gets its five seconds once the last character has left the line.
    case 37: m_host.setLabel2Caption(QStringLiteral("Waiting to see if machine accepted hex file...")); return 38;
    case 38: return lineHasAtMost(0) ? delay(WaitForAcceptanceMs, 39) : Paused;
    // Verifying.
    // Replies, whole or half, from before this moment do not count.
    case 39: startVerification(m_replies); return 40;
    case 40: {
        QString value = QStringLiteral("0");
        SendCommand(m_comm, QStringLiteral("+"), value);
        return 41;
    }
    case 41: {
        QString value = QStringLiteral("0");
        SendCommand(m_comm, QStringLiteral("B"), value);
        return 42;
    }
    case 42: {
        QString value = QStringLiteral("0");
        SendCommand(m_comm, QStringLiteral("V"), value);
        return 43;
    }
    case 43: m_verdictPending = true; m_host.setTimer1Enabled(true); return 44;
    case 44: m_host.setLabel2Visible(false); return 45;
    case 45: m_host.setProgressBarVisible(false); return Done;
    }
    // clang-format on
    Q_UNREACHABLE();
    return Done;
}

void HexDownload::stopWaiting() {
    m_delay.stop();
    m_continue.stop();
    if (m_waitingForLine)
        m_comm.cancelOutBufferNotice();
    m_waitingForLine = false;
}

void HexDownload::noFileExit() {
    stopWaiting();
    m_host.dialogs().messageBox(QStringLiteral("No file will be downloaded."),
                                QStringLiteral("File Download"), Dialogs::Warning, Dialogs::OkOnly);
    m_step = Done;
    // A status line and an empty bar left on screen, or a port left open for the next port test to trip
    // over, would tell the operator something untrue.
    m_host.setLabel2Visible(false);
    m_host.setProgressBarVisible(false);
    closePort();
    m_host.setCmdLoadVisible(true);
    end();
}

bool HexDownload::fileCheckBoxSaysSend(const PreflightResult &result) {
    const QString text = m_filePath + QStringLiteral(" is not a valid Intel HEX file.") + crlf + crlf +
                         QStringLiteral("Line %1: %2.").arg(result.problemLine).arg(result.problem) + crlf +
                         crlf + QStringLiteral("Send it to the machine anyway?");
    return m_host.dialogs().messageBox(text, QStringLiteral("File Check"), Dialogs::Warning,
                                       Dialogs::YesNoDefaultNo) == Dialogs::vbYes;
}

QString HexDownload::readErrorText(const QString &path, const Failure &failure) {
    return QStringLiteral("There was an error reading ") + path + QStringLiteral(".") + crlf + crlf +
           QStringLiteral("Please refer to the following description: ") + failure.description() +
           QStringLiteral(" Error number is: ") + QString::number(failure.number());
}

bool HexDownload::readErrorBoxSaysRetry(const Failure &failure) {
    return m_host.dialogs().messageBox(readErrorText(m_filePath, failure), QStringLiteral("ERROR"),
                                       Dialogs::Warning, Dialogs::RetryCancel) == Dialogs::vbRetry;
}

void HexDownload::giveUp() {
    stopWaiting();
    m_step = Done;
    m_file.close();
    m_host.setLabel2Visible(false);
    m_host.setProgressBarVisible(false);
    closePort();
    m_host.setCmdLoadVisible(true);
    // A verdict already on its way still comes, and ends the download.
    if (!m_verdictPending)
        end();
}

void HexDownload::end() {
    m_running = false;
    emit finished();
}

void HexDownload::closePort() {
    // The download is over whatever the port says: the load button must come back, and the verdict
    // runs from a timer event, where a failure has nowhere to go.
    try {
        m_comm.setPortOpen(false);
    } catch (const Failure &) {
    }
}

void HexDownload::Timer1_Timer() {
    m_host.setTimer1Enabled(false);
    m_verdictPending = false;
    // The frames coming straight back are no answer, though the last of them begins with "V".
    const bool accepted = m_replies.UploadAccepted && !onlyEchoSinceVerification(m_replies);
    m_replies.verifying = false;
    if (accepted)
        m_host.dialogs().messageBox(
            QStringLiteral("The upload was successful.  Please turn machine off and back on."),
            QStringLiteral("Upload Complete"), Dialogs::Information, Dialogs::OkOnly);
    else
        m_host.dialogs().messageBox(QStringLiteral("The upload was unsuccessful."),
                                    QStringLiteral("Upload Error"), Dialogs::Error, Dialogs::OkOnly);
    closePort();
    m_host.setCmdLoadVisible(true);
    end();
}
