#include "upload.h"

#include "reasons.h"
#include "serialline.h"

#include <cmath>
#include <utility>

namespace {

// The longest the steps run before the window's events get a turn (a large file's reading and counting).
constexpr qint64 SliceMs = 10;
constexpr int StepsPerLook = 32;
constexpr qint64 NsPerMs = 1000000;

const QString crlf = QStringLiteral("\r\n");

// The phases against the step table: where each step belongs.
struct StepRange {
    int first;
    int last;
    Upload::Phase phase;
};
constexpr StepRange sendingSteps{26, 36, Upload::Phase::Sending};
constexpr StepRange stepPhases[] = {
    {7, 17, Upload::Phase::Opening},          {18, 18, Upload::Phase::WaitingAfterP},
    {19, 25, Upload::Phase::Counting},        sendingSteps,
    {37, 38, Upload::Phase::Settling},        {39, 43, Upload::Phase::Verifying},
    {44, 45, Upload::Phase::AwaitingVerdict},
};

Upload::Phase phaseOfStep(int step) {
    // Asked before every step: the file's characters first.
    if (step >= sendingSteps.first && step <= sendingSteps.last)
        return sendingSteps.phase;
    for (const StepRange &range : stepPhases) {
        if (step >= range.first && step <= range.last)
            return range.phase;
    }
    return Upload::Phase::Idle;
}

// What a failure leads to.
enum class Route {
    NoFileExit,  // "No file will be downloaded."
    RetryOrStop, // the read-error box; Cancel: the upload is given up
};

Route routeOf(Upload::Phase phase) {
    switch (phase) {
    case Upload::Phase::Idle:
    case Upload::Phase::Opening:
        return Route::NoFileExit;
    // The instrument has been told to expect firmware from the "P" frame on: it hears why it waits.
    case Upload::Phase::WaitingAfterP:
    case Upload::Phase::Counting:
    case Upload::Phase::Sending:
    case Upload::Phase::Settling:
    case Upload::Phase::Verifying:
    case Upload::Phase::AwaitingVerdict:
        break;
    }
    return Route::RetryOrStop;
}

} // namespace

Upload::Upload(QObject *parent) : Upload(nullptr, parent) {}

Upload::Upload(std::unique_ptr<SerialLine> line, QObject *parent)
    : QObject(parent), m_comm(std::move(line), this), m_timer1(this) {
    m_comm.setObjectName(QStringLiteral("MSComm1"));
    m_continue.setSingleShot(true);
    m_continue.setInterval(0);
    m_timer1.setObjectName(QStringLiteral("Timer1"));
    m_timer1.setSingleShot(true);
    m_timer1.setTimerType(Qt::PreciseTimer);
    m_timer1.setInterval(VerdictDelayMs);
    m_clock.start();
    connect(&m_delay, &DelayMs::done, this, &Upload::resumeAfterWait);
    connect(&m_comm, &MSComm::OutBufferLow, this, &Upload::resumeWhenLineReady);
    connect(&m_comm, &MSComm::LineFailed, this, &Upload::lineFailedWhileWaiting);
    connect(&m_comm, &MSComm::OpenFinished, this, &Upload::handleOpenFinished);
    connect(&m_comm, &MSComm::OnComm, this, [this] { MSComm1_OnComm(m_comm, m_replies); });
    connect(&m_continue, &QTimer::timeout, this, &Upload::runSteps);
    connect(&m_timer1, &QTimer::timeout, this, &Upload::Timer1_Timer);
}

Upload::~Upload() {
    stopWaiting();
    m_timer1.stop();
}

bool Upload::testPort(const Port &port, bool keepOpen) {
    cancelPortTest();
    m_comm.setPort(port);
    m_comm.setPortOpen(true);
    if (m_comm.portOpening()) {
        m_testingPort = true;
        return false;
    }
    if (keepOpen && !m_running)
        m_keptFromTest = true;
    else
        m_comm.setPortOpen(false);
    return true;
}

void Upload::cancelPortTest() {
    if (!m_testingPort && !m_keptFromTest)
        return;
    m_testingPort = false;
    m_keptFromTest = false;
    closePort();
}

void Upload::DownloadHexFile(const Port &port, std::shared_ptr<const HexFile> file) {
    if (m_running || !file)
        return;
    m_file = std::move(file);
    const bool kept = m_keptFromTest && m_comm.PortOpen() && m_comm.port().name() == port.name();
    if (!kept)
        cancelPortTest();
    m_keptFromTest = kept;
    m_running = true;
    m_verdictPending = false;
    m_retrying = false;
    m_resumedMidFile = false;
    m_waitDone = false;
    m_waitingForOpen = false;
    m_reconnecting = false;
    m_asked = false;
    m_answer.reset();
    m_failure.reset();
    m_outcome = {};
    m_port = port;
    m_portLabel.clear();
    m_phase = Phase::Idle;
    m_nextLine = 0;
    m_line.clear();
    m_lineCounter = m_lineLength = m_characterIndex = 0;
    m_barValue = m_barMax = 0;
    m_fileCharactersQueued = 0;
    m_step = FirstStep;
    runSteps();
}

void Upload::setPhase(Phase phase) {
    if (phase == m_phase)
        return;
    m_phase = phase;
    emit phaseChanged(phase);
}

void Upload::runSteps() {
    if (m_inSteps || m_step == Done || awaitsAnswer())
        return;
    m_inSteps = true;
    QElapsedTimer slice;
    slice.start();
    // The clock is read every few steps: the sending step runs three of them per character.
    int sinceLook = 0;
    while (m_step != Done) {
        if (m_failure) {
            // A failure waits for the operator's answer, or ends the upload.
            if (!handleFailure())
                break;
            continue;
        }
        if (++sinceLook >= StepsPerLook) {
            sinceLook = 0;
            if (slice.elapsed() >= SliceMs) {
                m_continue.start();
                break;
            }
        }
        setPhase(phaseOfStep(m_step));
        // A host may end the upload (interrupt()) from inside any of its events.
        if (!m_running)
            break;
        int next = Done;
        try {
            // Only the operator's Retry opens a failed line again; nothing is sent on a line that lost
            // characters without someone being told.
            next = m_retrying && !lineRecovered() ? Paused : runStep(m_step);
        } catch (const Failure &failure) {
            // A wait that ended as the line failed is waited again after Retry.
            m_waitDone = false;
            m_failure = FailureReport{failure, m_phase, m_step};
            m_outcome.failure = m_failure;
            emit failed(*m_failure);
            continue;
        }
        if (next == Paused || !m_running)
            break;
        m_step = next;
    }
    m_inSteps = false;
}

bool Upload::handleFailure() {
    const FailureReport report = *m_failure;
    if (routeOf(report.phase) == Route::NoFileExit) {
        m_failure.reset();
        noFileExit();
        return false;
    }
    const std::optional<Answer> answer = ask(Request{report});
    if (!answer)
        return false;
    m_failure.reset();
    if (answer->yes) {
        // The same step again, working values as the failure left them.
        m_retrying = true;
        if (report.phase == Phase::Sending && m_fileCharactersQueued > 0)
            m_resumedMidFile = true;
        return true;
    }
    giveUp();
    return false;
}

std::optional<Upload::Answer> Upload::ask(const Request &request) {
    if (!m_asked) {
        m_asked = true;
        emit requested(request);
    }
    if (!m_answer)
        return std::nullopt;
    std::optional<Answer> answer = std::move(m_answer);
    m_answer.reset();
    m_asked = false;
    return answer;
}

void Upload::answer(bool yes) {
    if (!awaitsAnswer())
        return;
    m_answer = Answer{yes};
    if (yes && m_failure)
        emit retrying(*m_failure);
    // An answer given from inside the request is taken up where it was asked; a later one resumes.
    if (!m_inSteps)
        runSteps();
}

bool Upload::openPort() {
    // A port that connects first is waited for like the paced waits: from the event loop.
    if (!m_waitingForOpen) {
        m_comm.setPortOpen(true);
        m_waitingForOpen = m_comm.portOpening();
        return !m_waitingForOpen;
    }
    if (m_comm.portOpening())
        return false;
    m_waitingForOpen = false;
    m_comm.throwIfOpenFailed();
    return true;
}

bool Upload::lineRecovered() {
    if (!m_reconnecting) {
        m_retrying = false;
        m_comm.recoverLine();
        m_reconnecting = m_retrying = m_comm.portOpening();
        return !m_reconnecting;
    }
    if (m_comm.portOpening())
        return false;
    // Back, or the same step fails again with why the server is still away.
    m_reconnecting = m_retrying = false;
    m_comm.throwIfOpenFailed();
    return true;
}

void Upload::handleOpenFinished() {
    if (m_testingPort) {
        m_testingPort = false;
        std::optional<Failure> failure;
        try {
            m_comm.throwIfOpenFailed();
        } catch (const Failure &why) {
            failure = why;
        }
        closePort();
        emit portTested(failure);
        return;
    }
    if (m_waitingForOpen || m_reconnecting)
        runSteps();
}

bool Upload::paced(Wait wait, qint32 milliseconds, qint64 marginNs) {
    if (m_waitDone) {
        m_waitDone = false;
        return true;
    }
    m_delay.start(m_waitPlan ? m_waitPlan(wait, milliseconds) : milliseconds, marginNs);
    return false;
}

bool Upload::pacedOnTheLine(Wait wait, qint32 milliseconds) {
    // The instrument gets its whole wait once the frame or the file has left the line; a line that
    // fails before or during the wait is this step's failure.
    m_comm.throwIfLineFailed();
    if (m_waitDone) {
        m_waitDone = false;
        return true;
    }
    if (!lineHasAtMost(0))
        return false;
    // The model and the driver say the last character has left; a margin covers the way from there to
    // the instrument on a busy machine (a pseudo-terminal's reader, a USB adapter), and a device server
    // that passes it on later still.
    return paced(wait, milliseconds, m_comm.deliveryMarginNs());
}

bool Upload::lineHasAtMost(int count) {
    if (m_comm.lineInTrouble())
        m_comm.throwIfLineFailed();
    // An empty line is the driver's word as well as the model's: a UART's driver may still hold bytes the
    // model counts as gone.
    if (count == 0)
        m_comm.askDriverQueue();
    if (m_comm.OutBufferCount() <= count)
        return true;
    waitForLine(count);
    return false;
}

int Upload::waitForLine(int count) {
    m_waitingForLine = true;
    m_comm.notifyOutBufferAtMost(count);
    return Paused;
}

void Upload::resumeAfterWait() {
    m_waitDone = true;
    runSteps();
}

void Upload::resumeWhenLineReady() {
    if (!m_waitingForLine)
        return;
    m_waitingForLine = false;
    runSteps();
}

void Upload::lineFailedWhileWaiting() {
    // The waits on the line end at once when it fails: the operator hears of it now, not seconds later.
    if (m_delay.isActive() && (m_phase == Phase::WaitingAfterP || m_phase == Phase::Settling)) {
        m_delay.stop();
        runSteps();
    }
}

int Upload::runStep(int step) {
    // One case per step, so the code reads against the step table.
    // clang-format off
    switch (step) {
    // Preparing: steps 7 to 10 are the host's, on the phase's event (bar at 0, status line and bar
    // shown, the status line's caption).
    case 7: m_barValue = 0; return 8;
    case 8: case 9: case 10: return step + 1;
    case 11: if (!m_keptFromTest) m_comm.setPort(m_port); return 12;
    case 12: m_comm.setSettings(QStringLiteral("9600,N,8,1")); return 13;
    case 13: m_comm.setHandshaking(0); return 14;
    case 14: m_comm.setInputLen(1); return 15;
    case 15:
        if (!std::exchange(m_keptFromTest, false) && !openPort())
            return Paused;
        // Named as it is now: a link to the device may be gone by the time a box names it.
        m_portLabel = m_port.label(m_comm.address());
        return 16;
    case 16: return paced(Wait::AfterOpen, WaitAfterOpenMs) ? 17 : Paused;
    case 17:
        // From here on a line that gives back what it is sent shows itself: the judge sees what goes out.
        startEchoWatch(m_replies);
        SendCommand(m_comm, ProgramFrame);
        m_replies.echo.sent(frameBytes(ProgramFrame));
        return 18;
    case 18: return pacedOnTheLine(Wait::AfterProgramCommand, WaitAfterProgramCommandMs) ? 19 : Paused;
    // Counting pass: only to size the bar before the first byte goes out. Opening and closing the file
    // is setting and leaving the read position in what was read at the check.
    case 19: m_lineCounter = 0; return 20;
    case 20: m_nextLine = 0; return 21;
    case 21:
        if (m_nextLine >= m_file->lines())
            throw Failure(Failure::ReadPastEnd, QStringLiteral("Input past end of file"));
        m_line = QString::fromLatin1(m_file->line(++m_nextLine));
        return 22;
    case 22: m_lineCounter = checkedInt16(qint64(m_lineCounter) + 1); return 23;
    case 23: return m_nextLine >= m_file->lines() ? 24 : 21;
    case 24: return 25;
    case 25:
        m_barMax = m_lineCounter;
        emit progressed(progress());
        return 26;
    // Sending pass: every character of every line, no line ends, nothing in between.
    case 26: m_lineCounter = 0; return 27;
    case 27: m_nextLine = 0; return 28;
    case 28:
        if (m_nextLine >= m_file->lines())
            throw Failure(Failure::ReadPastEnd, QStringLiteral("Input past end of file"));
        m_line = QString::fromLatin1(m_file->line(++m_nextLine));
        return 29;
    case 29: m_lineLength = checkedInt16(m_line.size()); return 30;
    case 30: m_lineCounter = checkedInt16(qint64(m_lineCounter) + 1); return 31;
    case 31:
        m_barValue = m_lineCounter;
        emit progressed(progress());
        return 32;
    case 32: m_characterIndex = 1; return m_characterIndex > m_lineLength ? 35 : 33;
    case 33:
        // A full queue waits for the line; a line in trouble lets Output say what is wrong.
        if (!m_comm.hasRoomFor(1) && !m_comm.lineInTrouble())
            return waitForLine(MSComm::OutBufferSize - RefillChunk);
        m_comm.setOutput(m_line.at(m_characterIndex - 1).toLatin1());
        m_replies.echo.sent(m_line.at(m_characterIndex - 1).toLatin1());
        ++m_fileCharactersQueued;
        return 34;
    case 34:
        m_characterIndex = checkedInt16(qint64(m_characterIndex) + 1);
        return m_characterIndex > m_lineLength ? 35 : 33;
    case 35: return m_nextLine >= m_file->lines() ? 36 : 28;
    case 36: return 37;
    // Settling: replies sent during the stream are handled in this wait, then forgotten at step 39. The
    // host shows the second caption on the phase's event.
    case 37: return 38;
    case 38: return pacedOnTheLine(Wait::ForAcceptance, WaitForAcceptanceMs) ? 39 : Paused;
    // Verifying. Replies, whole or half, from before this moment do not count.
    case 39: startVerification(m_replies); return 40;
    case 40: case 41: case 42:
        SendCommand(m_comm, VerificationFrames[step - 40]);
        m_replies.echo.sent(frameBytes(VerificationFrames[step - 40]));
        return step + 1;
    case 43: armTimer1(); return 44;
    // The host hides the status line and the bar on the phase's event.
    case 44: return 45;
    case 45: return Done;
    }
    // clang-format on
    Q_UNREACHABLE();
    return Done;
}

void Upload::armTimer1() {
    // The frames go to the device now, not at the next turn of a busy event loop.
    m_comm.flush();
    m_verdictPending = true;
    m_verdictDueNs = 0;
    Timer1_Timer();
}

qint64 Upload::verdictLeftNs() {
    // The instrument gets its 200 ms once the "V" frame has reached it: from the write that handed its
    // last byte to the device, plus the wire's time for what that write put behind the rest. Until the
    // device has taken it, that moment is still to come.
    const qint64 now = m_clock.nsecsElapsed();
    if (m_verdictDueNs == 0) {
        if (m_comm.bytesUnwritten() > 0 && !m_comm.lineInTrouble())
            return std::max<qint64>(m_comm.characterTimeNs(), NsPerMs);
        m_verdictDueNs = now + m_comm.wireBusyForNs() + qint64(VerdictDelayMs) * NsPerMs;
    }
    return m_verdictDueNs - now;
}

void Upload::Timer1_Timer() {
    // A timer that fires early, or before the device took the frame, is started again for the rest.
    if (const qint64 left = verdictLeftNs(); left > 0) {
        m_timer1.start(int((left + NsPerMs - 1) / NsPerMs));
        return;
    }
    m_timer1.stop();
    m_timer1.setInterval(VerdictDelayMs);
    m_verdictPending = false;
    // Every character that arrived in time counts, also one the event loop has not handed over yet.
    m_comm.deliverWaitingInput();
    Verdict verdict;
    verdict.reason = judgeReplies(m_replies, &verdict.reply);
    verdict.accepted = verdict.reason == ReplyVerdict::Accepted;
    verdict.resumed = m_resumedMidFile;
    m_replies.verifying = false;
    m_outcome.verdict = verdict;
    emit verdictGiven(verdict);
    if (!m_running)
        return;
    closePort();
    end(verdict.accepted ? Ending::Accepted : Ending::NotAccepted);
}

QString Upload::portLabel() const {
    return m_portLabel.isEmpty() ? m_port.label(m_comm.address()) : m_portLabel;
}

Upload::Progress Upload::progress() const {
    Progress now;
    now.line = m_barValue;
    now.lines = m_barMax;
    now.characters = m_file ? m_file->characters() : 0;
    switch (m_phase) {
    case Phase::Sending:
    case Phase::Settling:
        // What was queued, less what the line still holds of it.
        now.charactersSent = std::max<qint64>(0, m_fileCharactersQueued - m_comm.OutBufferCount());
        break;
    case Phase::Verifying:
    case Phase::AwaitingVerdict:
        now.charactersSent = m_fileCharactersQueued;
        break;
    default:
        break;
    }
    return now;
}

void Upload::stopWaiting() {
    m_delay.stop();
    m_continue.stop();
    if (m_waitingForLine)
        m_comm.cancelOutBufferNotice();
    m_waitingForLine = false;
    m_waitDone = false;
    m_waitingForOpen = false;
    m_reconnecting = false;
}

void Upload::noFileExit() {
    stopWaiting();
    m_step = Done;
    // A port left open would make the next port test say it is in use.
    closePort();
    end(Ending::NoFile);
}

void Upload::giveUp() {
    stopWaiting();
    m_step = Done;
    closePort();
    // A verdict already on its way still comes, and ends the upload.
    if (!m_verdictPending)
        end(Ending::GivenUp);
}

void Upload::interrupt() {
    if (!m_running)
        return;
    stopWaiting();
    m_timer1.stop();
    m_verdictPending = false;
    m_step = Done;
    m_asked = false;
    m_answer.reset();
    m_failure.reset();
    closePort();
    end(Ending::Interrupted);
}

void Upload::end(Ending ending) {
    m_running = false;
    m_asked = false;
    m_answer.reset();
    m_outcome.ending = ending;
    emit finished(m_outcome);
}

void Upload::closePort() {
    // The upload is over whatever the port says: the host must get its load button back, and the
    // verdict runs from a timer event, where a failure has nowhere to go.
    try {
        m_comm.setPortOpen(false);
    } catch (const Failure &) {
    }
}

namespace UploadTexts {

QString downloading(const QString &fileTitle) {
    return QStringLiteral("Downloading ") + fileTitle + QStringLiteral(" to the machine...");
}

QString waitingForAcceptance() {
    return QStringLiteral("Waiting to see if machine accepted hex file...");
}

QString noFile() {
    return QStringLiteral("No file will be downloaded.");
}

QString readError(const QString &path, const Failure &failure) {
    return QStringLiteral("There was an error reading ") + path + QStringLiteral(".") + crlf + crlf +
           QStringLiteral("Please refer to the following description: ") + failure.withNumber();
}

QString fileCheck(const QString &path, int problemLine, const QString &problem) {
    return fileCheckProblem(path, problemLine, problem) + crlf + crlf +
           QStringLiteral("Send it to the machine anyway?");
}

QString fileCheckProblem(const QString &path, int problemLine, const QString &problem) {
    return path + QStringLiteral(" is not a valid Intel HEX file.") + crlf + crlf +
           QStringLiteral("Line %1: %2.").arg(problemLine).arg(problem);
}

QString verdict(bool accepted) {
    return accepted ? QStringLiteral("The upload was successful.  Please turn machine off and back on.")
                    : QStringLiteral("The upload was unsuccessful.");
}

} // namespace UploadTexts
