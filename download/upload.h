#pragma once

#include "commandframes.h"
#include "delayms.h"
#include "failure.h"
#include "hexfile.h"
#include "mscomm.h"
#include "port.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

class SerialLine;

// One upload of a checked Intel HEX file to one instrument: the port test, the "P" frame, the file's
// lines, the verification frames and the verdict. It starts from a HexFile (HexFileEntry chooses, reads
// and checks it) and a Port. It owns the serial control, the reply state and the verdict timer, and is
// built the same way by the window, the terminal, the tests and the benchmarks.
//
// It tells its host what happens as typed events (the phase, the progress, a failure, the verdict, the
// end) and asks its one question as a typed request (the read-error box's Retry or Cancel), which the
// host answers when it likes: at once from inside the request, as the window's modal boxes do, or later,
// as the terminal does. Nothing here waits on the call stack.
//
// DownloadHexFile is an explicit step sequence with a current step, so Retry repeats exactly the step
// that failed with every working value as the failure left it. Each step runs from an event: the paced
// waits are timers, and the sending step goes on whenever the line has taken enough.
class Upload : public QObject {
    Q_OBJECT

public:
    static constexpr qint32 WaitAfterOpenMs = 500;
    static constexpr qint32 WaitAfterProgramCommandMs = 2000;
    static constexpr qint32 WaitForAcceptanceMs = 5000;
    static constexpr int VerdictDelayMs = 200;
    // The sending step waits until this much of the output queue is free again, so it wakes about four
    // times a second instead of once per character; the other half (256 characters, 267 ms at 9600 baud)
    // keeps the wire busy while the event loop comes round, also on a machine busy enough to leave a
    // program off its processor for a few hundred milliseconds.
    static constexpr int RefillChunk = 256;

    // Where an upload stands. What a failure leads to follows from the phase it happens in.
    enum class Phase {
        Idle,
        Opening,         // the status line shown, the port opened, the "P" frame
        WaitingAfterP,   // the instrument's 2 s after the "P" frame has left the line
        Counting,        // the lines counted, for the bar
        Sending,         // the file's characters
        Settling,        // the instrument's 5 s after the last character has left the line
        Verifying,       // the "+", "B" and "V" frames
        AwaitingVerdict, // the verdict timer runs
    };
    Q_ENUM(Phase)

    // The paced waits, by what the instrument waits for.
    enum class Wait {
        AfterOpen,           // WaitAfterOpenMs once the port is open
        AfterProgramCommand, // WaitAfterProgramCommandMs once the "P" frame has left the line
        ForAcceptance,       // WaitForAcceptanceMs once the file has left the line
    };
    Q_ENUM(Wait)

    struct Progress {
        int line = 0;              // the line being sent, as the bar shows it; 0 before the first
        int lines = 0;             // the file's lines, once counted
        qint64 charactersSent = 0; // characters of the file the line has carried
        qint64 characters = 0;     // characters of the file (without line ends)
    };

    // A failure as the upload met it.
    struct FailureReport {
        Failure failure;
        Phase phase = Phase::Idle;
        int step = 0; // the step that failed, as the record keeps it
    };

    struct Verdict {
        bool accepted = false;
        ReplyVerdict reason = ReplyVerdict::NoReply;
        QString reply;        // the instrument's reply: its last reply text, never the program's own frame
        bool resumed = false; // a Retry went on part-way through the file after the line had failed
    };

    // The read-error box's question after a failure: answer(true) for Retry, answer(false) for Cancel.
    struct Request {
        FailureReport failure;
    };

    enum class Ending {
        Accepted,    // the instrument accepted the file
        NotAccepted, // the verdict went against it
        NoFile,      // nothing of the file was sent: the port failed before the file
        GivenUp,     // Cancel after a failure once the file was on its way
        Interrupted, // the port was closed from outside
    };
    struct Outcome {
        Ending ending = Ending::NoFile;
        std::optional<Verdict> verdict;
        std::optional<FailureReport> failure; // the last failure met, if any
    };

    explicit Upload(QObject *parent = nullptr);
    // Every port is opened on this line: tests put a fake line here. Without one, each open makes the
    // line its address needs.
    explicit Upload(std::unique_ptr<SerialLine> line, QObject *parent = nullptr);
    ~Upload() override;

    // The port test: the port is opened and closed at once, nothing sent or received. Throws why it
    // cannot be opened; true when it could. A port that has to connect first (a device server on the
    // network) is not waited for: false, and portTested follows from the event loop.
    //
    // With keepOpen, a port that opened at once stays open for an upload that starts on it straight
    // away, which then does not open it a second time (a thousand ports each opened twice is a second).
    bool testPort(const Port &port, bool keepOpen = false);
    // Gives up a port test that is still connecting, or a port a test kept open; no portTested follows.
    void cancelPortTest();
    bool isTestingPort() const { return m_testingPort; }

    // Starts the upload of a file chosen, read and checked already (its File Check answered) on the port,
    // from the status line on, and returns at its first wait or request, or once it was given up. The
    // same file may go to many ports. Refused while an upload runs.
    void DownloadHexFile(const Port &port, std::shared_ptr<const HexFile> file);

    // Answers the request that waits: Retry (true) or Cancel (false).
    void answer(bool yes);

    // Closes the port at once; nothing more goes out. The upload ends as interrupted.
    void interrupt();

    bool isRunning() const { return m_running; }
    Phase phase() const { return m_phase; }
    // No step is left to run: the upload waits for its verdict, or is over.
    bool stepsDone() const { return m_step == Done; }
    bool awaitsAnswer() const { return m_asked && !m_answer; }
    // The figures as of now.
    Progress progress() const;
    // What is left of the paced wait that runs now (after the port opens, after the "P" frame, after the
    // file); -1 while none runs, as while the line still carries the frame or the file.
    qint64 waitLeftMs() const { return m_delay.remainingMs(); }
    // The file as read and checked, once it is.
    std::shared_ptr<const HexFile> file() const { return m_file; }
    QString filePath() const { return m_file ? m_file->path : QString(); }
    const Port &port() const { return m_port; }
    // The instrument as the operator tells it: "COM3 \u00B7 ttyUSB0" (Port::label, at the address opened).
    QString portLabel() const;

    MSComm &comm() { return m_comm; }
    const ReplyState &replies() const { return m_replies; }
    // The verdict timer (Timer1).
    QTimer &timer1() { return m_timer1; }

    // How long a paced wait really lasts, given what the upload asks; called as the wait starts. Tests
    // put short waits here, and act "during" a wait.
    using WaitPlan = std::function<qint32(Wait wait, qint32 milliseconds)>;
    void setWaitPlan(WaitPlan plan) { m_waitPlan = std::move(plan); }

signals:
    void phaseChanged(Upload::Phase phase);
    void progressed(const Upload::Progress &progress);
    // A failure, before the request or the end it leads to.
    void failed(const Upload::FailureReport &report);
    // Retry was answered to this failure: its step runs again.
    void retrying(const Upload::FailureReport &report);
    void requested(const Upload::Request &request);
    // The verdict, while the port is still open; `finished` follows.
    void verdictGiven(const Upload::Verdict &verdict);
    void finished(const Upload::Outcome &outcome);
    // A port test that connected first is over: passed, or why not.
    void portTested(const std::optional<Failure> &failure);

private:
    enum : int { Done = 0, Paused = -1, FirstStep = 7 };
    struct Answer {
        bool yes = false;
    };

    void runSteps();
    int runStep(int step);
    bool handleFailure();
    std::optional<Answer> ask(const Request &request);
    void setPhase(Phase phase);

    bool openPort();
    bool lineRecovered();
    void handleOpenFinished();
    bool paced(Wait wait, qint32 milliseconds, qint64 marginNs = 0);
    bool pacedOnTheLine(Wait wait, qint32 milliseconds);
    bool lineHasAtMost(int count);
    int waitForLine(int count);
    void resumeAfterWait();
    void resumeWhenLineReady();
    void lineFailedWhileWaiting();
    void armTimer1();
    qint64 verdictLeftNs();
    void Timer1_Timer();

    void noFileExit();
    void giveUp();
    void end(Ending ending);
    void stopWaiting();
    void closePort();

    MSComm m_comm;
    ReplyState m_replies;
    WaitPlan m_waitPlan;
    DelayMs m_delay;
    QTimer m_continue;
    QTimer m_timer1;
    QElapsedTimer m_clock;
    qint64 m_verdictDueNs = 0;

    bool m_running = false;
    bool m_inSteps = false;
    bool m_waitingForLine = false;
    bool m_waitingForOpen = false; // step 15 on a port that connects first
    bool m_reconnecting = false;   // Retry on a port that connects first
    bool m_testingPort = false;
    bool m_keptFromTest = false; // the port is open from testPort(keepOpen)
    bool m_waitDone = false;
    bool m_verdictPending = false;
    bool m_retrying = false;
    bool m_resumedMidFile = false;
    bool m_asked = false;
    std::optional<Answer> m_answer;
    std::optional<FailureReport> m_failure; // met, not yet answered
    Outcome m_outcome;
    Phase m_phase = Phase::Idle;

    // Working values of one upload.
    int m_step = Done;
    Port m_port;
    QString m_portLabel; // as the port was named when it opened
    std::shared_ptr<const HexFile> m_file;
    int m_nextLine = 0; // the read position in the file as read: lines read so far in this pass
    QString m_line;
    qint16 m_lineCounter = 0;
    qint16 m_lineLength = 0;
    qint16 m_characterIndex = 0;
    int m_barValue = 0;
    int m_barMax = 0;
    qint64 m_fileCharactersQueued = 0;
};

// The program's own texts for what an upload says, for every host that shows them.
namespace UploadTexts {

QString downloading(const QString &fileTitle); // the status line while the file goes out
QString waitingForAcceptance();                // the status line after it
QString noFile();                              // the no-file box
// The read-error box: the file's path and the failure with its number.
QString readError(const QString &path, const Failure &failure);
// The File Check box: what is wrong, then the question.
QString fileCheck(const QString &path, int problemLine, const QString &problem);
// What is wrong, without the question.
QString fileCheckProblem(const QString &path, int problemLine, const QString &problem);
QString verdict(bool accepted);

} // namespace UploadTexts
