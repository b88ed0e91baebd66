#include "commandframes.h"
#include "failure.h"
#include "fakeline.h"
#include "hexfileentry.h"
#include "hexgen.h"
#include "instrumentreader.h"
#include "linechecks.h"
#include "mscomm.h"
#include "ptypair.h"
#include "qserialline.h"
#include "schedclock.h"
#include "scripteddialogs.h"
#include "upload.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <limits>
#include <thread>
#include <unistd.h>

namespace {

const QByteArray PFrame("\x02P0\x04");
const QByteArray VFrame("\x02V0\x04");
const QByteArray VerifyFrames("\x02+0\x04\x02"
                              "B0\x04\x02V0\x04");
const QByteArray Accepting("\x02V1.0\x04");
const QString Successful = QStringLiteral("The upload was successful.  Please turn machine off and back on.");
const QString Unsuccessful = QStringLiteral("The upload was unsuccessful.");
const QString NoFile = QStringLiteral("No file will be downloaded.");
constexpr qint64 NsPerMs = 1000000;
using W = Upload::Wait;

QString readErrorText(const QString &path, const QString &description, int number) {
    return QStringLiteral("There was an error reading ") + path + QStringLiteral(".\r\n\r\n") +
           QStringLiteral("Please refer to the following description: ") + description +
           QStringLiteral(" Error number is: ") + QString::number(number);
}

QString shown(const QByteArray &bytes) {
    QString out;
    for (const char c : bytes)
        out += (uchar(c) < 0x20 || uchar(c) > 0x7E)
                   ? QStringLiteral("<%1>").arg(uchar(c), 2, 16, QLatin1Char('0'))
                   : QString(QLatin1Char(c));
    return out;
}

// Where two byte streams part, for failure messages that stay readable on big files.
QString firstDifference(const QByteArray &got, const QByteArray &want) {
    qsizetype i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    if (i == got.size() && i == want.size())
        return {};
    return QStringLiteral("got %1 bytes, want %2; first difference at %3: got \"%4\", want \"%5\"")
        .arg(got.size())
        .arg(want.size())
        .arg(i)
        .arg(shown(got.mid(qMax<qsizetype>(0, i - 8), 24)), shown(want.mid(qMax<qsizetype>(0, i - 8), 24)));
}

#define COMPARE_BYTES(got, want)                                                                             \
    do {                                                                                                     \
        const QString difference_ = firstDifference((got), (want));                                          \
        QVERIFY2(difference_.isEmpty(), qPrintable(difference_));                                            \
    } while (false)

QByteArray withoutLineEnds(QByteArray bytes) {
    return bytes.replace("\r\n", "").replace('\r', "");
}

QList<int> upTo(int n) {
    QList<int> values;
    for (int i = 0; i <= n; ++i)
        values.append(i);
    return values;
}

// Lets events through until `done` holds or timeoutMs passes.
bool eventually(const std::function<bool()> &done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return done();
}

// The largest pause between consecutive times, and where it was.
std::pair<qint64, qsizetype> largestGap(const QList<qint64> &times, qsizetype from, qsizetype to) {
    qint64 gap = 0;
    qsizetype at = -1;
    for (qsizetype i = from + 1; i < to && i < times.size(); ++i) {
        if (times[i] - times[i - 1] > gap) {
            gap = times[i] - times[i - 1];
            at = i;
        }
    }
    return {gap, at};
}

// One upload with the window around it as the upload sees it: its events rendered on a status line, a
// bar and a load button that are only recorded, its requests answered from scripted dialogs (at once,
// from inside the request, as the window's modal boxes do, or `answerAfterMs` later from a timer). The
// line is a fake (a UART at a set rate) or, with `nullptr`, the real serial port. The paced waits are
// recorded and cut short unless `realWaits`; `duringWait` acts as a wait begins.
struct Rig {
    explicit Rig(double rate = FakeLine::Instant) : Rig(new FakeLine(rate)) {}
    explicit Rig(FakeLine *fake)
        : map(QStringLiteral("1=/fake/com1,3=/fake/com3")), line(fake),
          upload(std::unique_ptr<SerialLine>(fake)) {
        fake->onOpen = [this](const QString &, const LineSettings &) {
            const MSComm &comm = upload.comm();
            log << QStringLiteral("CommPort=%1").arg(comm.CommPort())
                << QStringLiteral("Settings=") + comm.Settings()
                << QStringLiteral("Handshaking=%1").arg(comm.Handshaking())
                << QStringLiteral("InputLen=%1").arg(comm.InputLen()) << QStringLiteral("PortOpen=1");
        };
        fake->onClose = [this] { log << QStringLiteral("PortOpen=0"); };
        fake->onWrite = [this](const QByteArray &bytes) {
            sent.append(bytes);
            if (logOutput)
                log << QStringLiteral("Output=") + shown(bytes);
        };
        fake->onWire = [this](char byte) {
            onTheWire.append(byte);
            if (loopback) {
                // Every byte comes straight back, with what the plug adds after the "V" frame's "V0".
                QByteArray back(1, byte);
                if (onTheWire.endsWith(QByteArray("\x02V0")))
                    back += loopbackAdds;
                QTimer::singleShot(0, line, [this, back] { line->receive(back); });
            }
            if (!reply.isEmpty() && onTheWire.endsWith(VFrame)) {
                const QByteArray bytes = reply;
                QTimer::singleShot(0, line, [this, bytes] { line->receive(bytes); });
            }
        };
        wire();
    }
    // The real serial port on COM1; the caller maps it.
    explicit Rig(std::nullptr_t) : map(qEnvironmentVariable("CORVANE_PORT_MAP")), line(nullptr) { wire(); }

    void wire() {
        script.onBox = [this](int index) {
            log.append(QStringLiteral("box ") + script.boxes[index].caption);
            if (onBox)
                onBox(index);
        };
        onBox = [this](int) { boxPhases.append(entry.isRunning() ? CheckingFile : upload.phase()); };
        upload.setWaitPlan([this](Upload::Wait wait, qint32 ms) {
            waits.append({wait, ms});
            log.append(QStringLiteral("wait %1").arg(ms));
            if (duringWait)
                duringWait(wait);
            return realWaits ? ms : cutWaits.value(wait, 1);
        });
        QObject::connect(&upload, &Upload::phaseChanged, &upload,
                         [this](Upload::Phase phase) { show(phase); });
        QObject::connect(&upload, &Upload::progressed, &upload,
                         [this](const Upload::Progress &progress) { show(progress); });
        QObject::connect(&upload, &Upload::failed, &upload,
                         [this](const Upload::FailureReport &report) { failures.append(report); });
        QObject::connect(&upload, &Upload::requested, &upload,
                         [this](const Upload::Request &request) { answer(request); });
        QObject::connect(&entry, &HexFileEntry::requested, &entry,
                         [this](const HexFileEntry::Request &request) { answer(request); });
        QObject::connect(&entry, &HexFileEntry::finished, &entry,
                         [this](const HexFileEntry::Result &result) { show(result); });
        QObject::connect(&upload, &Upload::verdictGiven, &upload,
                         [this](const Upload::Verdict &verdict) { show(verdict); });
        QObject::connect(&upload, &Upload::finished, &upload,
                         [this](const Upload::Outcome &outcome) { show(outcome); });
    }

    void setLabel2Visible(bool visible) {
        if (visible != label2Visible)
            log.append(QStringLiteral("Label2.Visible=%1").arg(visible));
        label2Visible = visible;
    }
    void setBarVisible(bool visible) {
        if (visible != barVisible)
            log.append(QStringLiteral("ProgressBar1.Visible=%1").arg(visible));
        barVisible = visible;
    }
    void setLabel2Caption(const QString &caption) {
        label2Caption = caption;
        log.append(QStringLiteral("Label2.Caption=") + caption);
    }

    void show(Upload::Phase phase) {
        switch (phase) {
        case Upload::Phase::Opening:
            barValue = 0;
            log.append(QStringLiteral("ProgressBar1.Value=0"));
            setLabel2Visible(true);
            setBarVisible(true);
            setLabel2Caption(UploadTexts::downloading(upload.file()->title));
            break;
        case Upload::Phase::Settling:
            setLabel2Caption(UploadTexts::waitingForAcceptance());
            break;
        case Upload::Phase::AwaitingVerdict:
            log.append(QStringLiteral("Timer1.Enabled=%1").arg(upload.timer1().isActive()));
            // Taken here: a machine that holds the test back past the verdict wait has ended it by the
            // time the test looks.
            armedForVerdict = upload.timer1().isActive() && upload.comm().PortOpen() && upload.isRunning() &&
                              !cmdLoadVisible;
            setLabel2Visible(false);
            setBarVisible(false);
            break;
        default:
            break;
        }
        if (onPhase)
            onPhase(phase);
    }
    // Every report is kept; the log, like the bar, changes only when the figure does.
    void show(const Upload::Progress &progress) {
        if (progress.lines != barMax) {
            barMax = progress.lines;
            log.append(QStringLiteral("ProgressBar1.Max=%1").arg(barMax));
        }
        barValues.append(progress.line);
        if (progress.line != barValue && barValues.size() < 100)
            log.append(QStringLiteral("ProgressBar1.Value=%1").arg(progress.line));
        barValue = progress.line;
        if (onBar)
            onBar(progress.line);
    }
    void show(const Upload::Verdict &verdict) {
        verdicts.append(verdict);
        log.append(QStringLiteral("Timer1.Enabled=%1").arg(upload.timer1().isActive()));
        if (verdict.accepted)
            script.messageBox(UploadTexts::verdict(true), QStringLiteral("Upload Complete"),
                              Dialogs::Information, Dialogs::OkOnly);
        else
            script.messageBox(UploadTexts::verdict(false), QStringLiteral("Upload Error"), Dialogs::Error,
                              Dialogs::OkOnly);
        if (onVerdict)
            onVerdict();
    }
    void show(const Upload::Outcome &outcome) {
        outcomes.append(outcome);
        if (outcome.ending == Upload::Ending::NoFile)
            script.messageBox(UploadTexts::noFile(), QStringLiteral("File Download"), Dialogs::Warning,
                              Dialogs::OkOnly);
        setLabel2Visible(false);
        setBarVisible(false);
        cmdLoadVisible = true;
        log.append(QStringLiteral("cmdLoad.Visible=1"));
    }

    // The file for the port, as the window gets it: chosen, read and checked, then the upload.
    void show(const HexFileEntry::Result &result) {
        if (result.checked()) {
            upload.DownloadHexFile(port, result.file);
            return;
        }
        fileResults.append(result);
        // A failure reading the file was met in its read-error box already.
        if (result.kind == HexFileEntry::Result::Kind::NotChosen && result.failure)
            fileFailures.append(*result.failure);
        script.messageBox(UploadTexts::noFile(), QStringLiteral("File Download"), Dialogs::Warning,
                          Dialogs::OkOnly);
        cmdLoadVisible = true;
        log.append(QStringLiteral("cmdLoad.Visible=1"));
    }

    void answer(const HexFileEntry::Request &request) {
        inRequest = true;
        std::function<void()> give;
        switch (request.kind) {
        case HexFileEntry::Request::Kind::ChooseFile: {
            const QString path = script.getOpenFileName(request.dialog);
            give = [this, path] { entry.answerFile(path); };
            break;
        }
        case HexFileEntry::Request::Kind::RetryOrCancel: {
            fileFailures.append(*request.failure);
            const bool retry = script.messageBox(UploadTexts::readError(request.path, *request.failure),
                                                 QStringLiteral("ERROR"), Dialogs::Warning,
                                                 Dialogs::RetryCancel) == Dialogs::vbRetry;
            give = [this, retry] { entry.answer(retry); };
            break;
        }
        case HexFileEntry::Request::Kind::FileCheck: {
            const bool send =
                script.messageBox(UploadTexts::fileCheck(request.path, request.problemLine, request.problem),
                                  QStringLiteral("File Check"), Dialogs::Warning,
                                  Dialogs::YesNoDefaultNo) == Dialogs::vbYes;
            give = [this, send] { entry.answer(send); };
            break;
        }
        }
        giveAnswer(give);
    }

    void answer(const Upload::Request &request) {
        inRequest = true;
        const bool retry =
            script.messageBox(UploadTexts::readError(upload.filePath(), request.failure.failure),
                              QStringLiteral("ERROR"), Dialogs::Warning,
                              Dialogs::RetryCancel) == Dialogs::vbRetry;
        giveAnswer([this, retry] { upload.answer(retry); });
    }

    void giveAnswer(const std::function<void()> &give) {
        if (answerAfterMs < 0) {
            give();
        } else {
            QTimer::singleShot(answerAfterMs, &upload, [this, give] {
                // Where the answer comes from: a turn of the test's own loop, not one the upload runs.
                lateAnswers.append({QThread::currentThread()->loopLevel(), inRequest,
                                    upload.awaitsAnswer() || entry.awaitsAnswer(), sent.size()});
                give();
            });
        }
        inRequest = false;
    }

    // Runs the steps up to the verdict timer (or until the upload ends), as the window's click did before
    // it returned.
    bool start(qint16 port, int timeoutMs = 30000) {
        download(Port::com(port));
        return eventually([this] { return stepsDone(); }, timeoutMs);
    }
    // From the file dialog on, as the window's OK does after the port test.
    void download(const Port &where) {
        cmdLoadVisible = false;
        port = where;
        entry.choose();
    }
    bool stepsDone() const { return !entry.isRunning() && upload.stepsDone(); }
    bool untilFinished(int timeoutMs = 30000) {
        return eventually([this] { return !entry.isRunning() && !upload.isRunning(); }, timeoutMs);
    }

    struct LateAnswer {
        int loopLevel;
        bool insideRequest;
        bool awaited;
        qsizetype sentBefore; // what had been written to the line when the answer came
    };

    PortMapGuard map;
    QStringList log;
    ScriptedDialogs script;
    QString label2Caption;
    bool label2Visible = false;
    bool barVisible = false;
    bool cmdLoadVisible = true;
    int barMax = -1;
    int barValue = 0;
    QList<int> barValues; // every progress report's line
    QList<Upload::FailureReport> failures;
    QList<Failure> fileFailures;             // met choosing and reading the file
    QList<HexFileEntry::Result> fileResults; // a file that never reached the upload
    QList<Upload::Verdict> verdicts;
    QList<Upload::Outcome> outcomes;
    QByteArray sent;
    QByteArray onTheWire;
    QByteArray reply;
    bool loopback = false;
    QByteArray loopbackAdds;
    bool logOutput = true;
    bool realWaits = false;
    QMap<Upload::Wait, qint32> cutWaits; // how long a wait lasts; 1 ms unless given
    QList<std::pair<Upload::Wait, int>> waits;
    QList<Upload::Phase> boxPhases;
    // A box asked before the upload, about its file.
    static constexpr Upload::Phase CheckingFile = Upload::Phase::Idle;
    std::function<void(Upload::Wait)> duringWait;
    std::function<void(int)> onBox;
    std::function<void(int)> onBar;
    std::function<void(Upload::Phase)> onPhase;
    std::function<void()> onVerdict;
    int answerAfterMs = -1;
    // The steps ended with the verdict timer running on the open port, the load button still hidden.
    bool armedForVerdict = false;
    bool inRequest = false;
    QList<LateAnswer> lateAnswers;
    FakeLine *line;
    Port port;
    HexFileEntry entry;
    Upload upload;
};

// A modal box held open for `ms` from an event, as an operator holding the close confirmation does.
void holdABoxOpen(int ms) {
    QTimer::singleShot(0, [ms] {
        QEventLoop box;
        QTimer::singleShot(ms, &box, &QEventLoop::quit);
        box.exec();
    });
}

} // namespace

class TestHexDownload : public QObject {
    Q_OBJECT

private slots:
    void stepsInOrder();
    void cancelInFileDialog();
    void fileThatCannotBeSentWholeFailsBeforeThePortOpens_data();
    void fileThatCannotBeSentWholeFailsBeforeThePortOpens();
    void fileOverTheSizeLimitIsRefusedBeforeThePortOpens();
    void fileCheck_data();
    void fileCheck();
    void fileChangedAfterTheCheckChangesNothingOnTheWire_data();
    void fileChangedAfterTheCheckChangesNothingOnTheWire();
    void serialFailureRetriesTheSameStep_data();
    void serialFailureRetriesTheSameStep();
    void lineFailingAfterAWriteHoldsTheStreamUntilRetry_data();
    void lineFailingAfterAWriteHoldsTheStreamUntilRetry();
    void lineFailingWhileWaitingAfterPGoesToTheReadErrorBox_data();
    void lineFailingWhileWaitingAfterPGoesToTheReadErrorBox();
    void requestsAnsweredLater_data();
    void requestsAnsweredLater();
    void failureAfterThePortOpenedIsNoFileExit();
    void portThatDoesNotOpenIsNoFileExit();
    void mostLinesDownload();
    void lineEnds_data();
    void lineEnds();
    void verdict_data();
    void verdict();
    void replyJustBeforeTheVerdictCounts_data();
    void replyJustBeforeTheVerdictCounts();
    void eachEndingIsReported_data();
    void eachEndingIsReported();
    void secondDownloadWhileOneRunsIsRefused();
    void neverMoreThanTheQueueAheadOfTheWire_data();
    void neverMoreThanTheQueueAheadOfTheWire();
    void boxHeldOpenMidStreamLeavesNoGap();
    void pacedWaitsCountFromTheLastByteOnTheWire();
    void stalledLineFailsIntoRetry();
    void realTimeDownloadOnPty();
    void windowStaysAliveAtLineRateOnPty();
    void floodFromTheLineChangesNothing();

private:
    QString writeFile(const QString &name, const QByteArray &bytes);
    QTemporaryDir m_dir;
};

QString TestHexDownload::writeFile(const QString &name, const QByteArray &bytes) {
    const QString path = m_dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

void TestHexDownload::stepsInOrder() {
    Rig rig;
    rig.script.files = {writeFile(QStringLiteral("one.hex"), "AB\r\n")};
    rig.script.answers = {Dialogs::vbYes}; // send it though it is no Intel HEX
    rig.reply = Accepting;
    QVERIFY(rig.start(3));

    QCOMPARE(rig.script.openRequests.size(), 1);
    QCOMPARE(rig.script.openRequests[0].fileName, QStringLiteral("*.hex"));
    QCOMPARE(rig.script.openRequests[0].title, QStringLiteral("Browse for file to download..."));
    QTRY_COMPARE(rig.script.boxes.size(), 2);
    QVERIFY(!rig.upload.isRunning());

    const QStringList expected = {
        QStringLiteral("box File Check"),
        QStringLiteral("ProgressBar1.Value=0"),
        QStringLiteral("Label2.Visible=1"),
        QStringLiteral("ProgressBar1.Visible=1"),
        QStringLiteral("Label2.Caption=Downloading one.hex to the machine..."),
        QStringLiteral("CommPort=3"),
        QStringLiteral("Settings=9600,N,8,1"),
        QStringLiteral("Handshaking=0"),
        QStringLiteral("InputLen=1"),
        QStringLiteral("PortOpen=1"),
        QStringLiteral("wait 500"),
        QStringLiteral("Output=<02>"),
        QStringLiteral("Output=P"),
        QStringLiteral("Output=0"),
        QStringLiteral("Output=<04>"),
        QStringLiteral("wait 2000"),
        QStringLiteral("ProgressBar1.Max=1"),
        QStringLiteral("ProgressBar1.Value=1"),
        QStringLiteral("Output=A"),
        QStringLiteral("Output=B"),
        QStringLiteral("Label2.Caption=Waiting to see if machine accepted hex file..."),
        QStringLiteral("wait 5000"),
        QStringLiteral("Output=<02>"),
        QStringLiteral("Output=+"),
        QStringLiteral("Output=0"),
        QStringLiteral("Output=<04>"),
        QStringLiteral("Output=<02>"),
        QStringLiteral("Output=B"),
        QStringLiteral("Output=0"),
        QStringLiteral("Output=<04>"),
        QStringLiteral("Output=<02>"),
        QStringLiteral("Output=V"),
        QStringLiteral("Output=0"),
        QStringLiteral("Output=<04>"),
        QStringLiteral("Timer1.Enabled=1"),
        QStringLiteral("Label2.Visible=0"),
        QStringLiteral("ProgressBar1.Visible=0"),
        QStringLiteral("Timer1.Enabled=0"),
        QStringLiteral("box Upload Complete"),
        QStringLiteral("PortOpen=0"),
        QStringLiteral("cmdLoad.Visible=1"),
    };
    QCOMPARE(rig.log, expected);
    QCOMPARE(rig.waits, (QList<std::pair<Upload::Wait, int>>{
                            {W::AfterOpen, 500}, {W::AfterProgramCommand, 2000}, {W::ForAcceptance, 5000}}));
    QCOMPARE(rig.script.boxes[1].text, Successful);
    QCOMPARE(rig.script.boxes[1].icon, Dialogs::Information);
    QCOMPARE(rig.script.boxes[1].buttons, Dialogs::OkOnly);
}

void TestHexDownload::cancelInFileDialog() {
    Rig rig;
    rig.download(Port::com(1));

    // Nothing to wait for: the upload is over when the call returns.
    QVERIFY(!rig.entry.isRunning() && !rig.upload.isRunning());
    QCOMPARE(rig.script.openRequests.size(), 1);
    QCOMPARE(rig.script.boxes.size(), 1);
    const ScriptedDialogs::Box &box = rig.script.boxes[0];
    QCOMPARE(box.text, NoFile);
    QCOMPARE(box.caption, QStringLiteral("File Download"));
    QCOMPARE(box.icon, Dialogs::Warning);
    QCOMPARE(box.buttons, Dialogs::OkOnly);
    QCOMPARE(rig.fileFailures.size(), 1);
    QCOMPARE(rig.fileFailures[0].number(), int(CommonDialog::cdlCancel));
    QCOMPARE(rig.line->opens(), 0);
    QVERIFY(rig.sent.isEmpty());
    QVERIFY(rig.waits.isEmpty());
    QVERIFY(!rig.log.contains(QStringLiteral("Label2.Visible=1")));
    QVERIFY(!rig.log.contains(QStringLiteral("ProgressBar1.Visible=1")));
    QVERIFY(rig.cmdLoadVisible);
    QVERIFY(!rig.upload.timer1().isActive());
    QVERIFY(rig.upload.stepsDone());
}

void TestHexDownload::fileThatCannotBeSentWholeFailsBeforeThePortOpens_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("description");
    QTest::addColumn<int>("number");

    QTest::newRow("empty") << QByteArray() << QStringLiteral("Input past end of file") << 62;
    QTest::newRow("32,768 lines") << QByteArray(32768, 'A').replace("A", ":\r\n")
                                  << QStringLiteral("Overflow") << 6;
    QTest::newRow("a line of 32,768 characters")
        << QByteArray(":00000001FF\r\n") + QByteArray(32768, 'F') + "\r\n"
        << QStringLiteral("Overflow") << 6;
    // Its characters would all go out, and then the character index would pass 32,767.
    QTest::newRow("a line of 32,767 characters")
        << QByteArray(":00000001FF\r\n") + QByteArray(32767, 'F') + "\r\n"
        << QStringLiteral("Overflow") << 6;
}

void TestHexDownload::fileThatCannotBeSentWholeFailsBeforeThePortOpens() {
    QFETCH(QByteArray, content);
    QFETCH(QString, description);
    QFETCH(int, number);

    Rig rig;
    rig.logOutput = false;
    const QString path = writeFile(QStringLiteral("whole.hex"), content);
    rig.script.files = {path};
    rig.script.answers = {Dialogs::vbRetry, Dialogs::vbCancel};
    rig.download(Port::com(1));
    QVERIFY(rig.untilFinished());

    // The read-error box as the passes would show it, Retry looks again, Cancel sends nothing.
    QCOMPARE(rig.script.boxes.size(), 3);
    for (int i = 0; i < 2; ++i) {
        const ScriptedDialogs::Box &box = rig.script.boxes[i];
        QCOMPARE(box.text, readErrorText(path, description, number));
        QCOMPARE(box.caption, QStringLiteral("ERROR"));
        QCOMPARE(box.icon, Dialogs::Warning);
        QCOMPARE(box.buttons, Dialogs::RetryCancel);
        QCOMPARE(rig.boxPhases[i], Rig::CheckingFile);
    }
    QCOMPARE(rig.script.boxes[2].text, NoFile);
    QCOMPARE(rig.line->opens(), 0);
    QVERIFY(rig.sent.isEmpty());
    QVERIFY(!rig.log.contains(QStringLiteral("Label2.Visible=1")));
    QVERIFY(rig.cmdLoadVisible);
    QVERIFY(!rig.upload.timer1().isActive());
    QVERIFY(rig.upload.stepsDone());
}

void TestHexDownload::fileOverTheSizeLimitIsRefusedBeforeThePortOpens() {
    Rig rig;
    // Sparse: the size is there, the bytes are not.
    const QString path = m_dir.filePath(QStringLiteral("huge.hex"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(file.resize(HexFile::MaxSize + 1));
    }
    rig.script.files = {path};
    rig.script.answers = {Dialogs::vbCancel};
    QElapsedTimer clock;
    clock.start();
    rig.download(Port::com(1));
    QVERIFY(rig.untilFinished());
    QFile::remove(path);

    QCOMPARE(rig.script.boxes.size(), 2);
    const ScriptedDialogs::Box &box = rig.script.boxes[0];
    QCOMPARE(box.caption, QStringLiteral("ERROR"));
    QCOMPARE(box.buttons, Dialogs::RetryCancel);
    const QString head = QStringLiteral("There was an error reading ") + path +
                         QStringLiteral(".\r\n\r\nPlease refer to the following description: ");
    QVERIFY2(box.text.startsWith(head) && box.text.contains(QLatin1String("too large")),
             qPrintable(box.text));
    QVERIFY2(box.text.endsWith(QLatin1String(" Error number is: 7")), qPrintable(box.text));
    QCOMPARE(rig.boxPhases.first(), Rig::CheckingFile);
    QCOMPARE(rig.fileFailures.size(), 1);
    QCOMPARE(rig.fileFailures[0].number(), int(Preflight::FileTooLarge));
    QCOMPARE(rig.script.boxes[1].text, NoFile);
    QCOMPARE(rig.line->opens(), 0);
    QVERIFY(rig.sent.isEmpty());
    QVERIFY(rig.cmdLoadVisible);
    // Refused by its size, not after reading 64 MB.
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
}

void TestHexDownload::fileCheck_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<int>("answer");

    QByteArray corrupted = HexGen::file(3);
    const qsizetype secondEnd = corrupted.indexOf("\r\n", corrupted.indexOf("\r\n") + 1);
    const char last = corrupted.at(secondEnd - 1);
    corrupted[secondEnd - 1] = last == 'F' ? '0' : last == '9' ? 'A' : char(last + 1);
    QTest::newRow("a digit changed, No")
        << corrupted << QStringLiteral("Line 2: the checksum is ") << int(Dialogs::vbNo);
    QTest::newRow("a digit changed, Yes: sent as it is")
        << corrupted << QStringLiteral("Line 2: the checksum is ") << int(Dialogs::vbYes);
    QTest::newRow("not Intel HEX at all, No")
        << QByteArray("shopping list\r\n") << QStringLiteral("Line 1: ") << int(Dialogs::vbNo);
}

void TestHexDownload::fileCheck() {
    QFETCH(QByteArray, content);
    QFETCH(QString, problem);
    QFETCH(int, answer);

    Rig rig;
    rig.logOutput = false;
    const QString path = writeFile(QStringLiteral("check.hex"), content);
    rig.script.files = {path};
    rig.script.answers = {answer};
    rig.download(Port::com(1));
    QVERIFY(rig.untilFinished());

    const ScriptedDialogs::Box &box = rig.script.boxes[0];
    QCOMPARE(box.caption, QStringLiteral("File Check"));
    QCOMPARE(box.icon, Dialogs::Warning);
    QCOMPARE(box.buttons, Dialogs::YesNoDefaultNo);
    const QString head = path + QStringLiteral(" is not a valid Intel HEX file.\r\n\r\n") + problem;
    QVERIFY2(box.text.startsWith(head), qPrintable(box.text));
    QVERIFY2(box.text.endsWith(QStringLiteral(".\r\n\r\nSend it to the machine anyway?")),
             qPrintable(box.text));
    QCOMPARE(rig.boxPhases.first(), Rig::CheckingFile);
    if (answer == Dialogs::vbNo) {
        QCOMPARE(rig.script.boxes.size(), 2);
        QCOMPARE(rig.script.boxes[1].text, NoFile);
        QCOMPARE(rig.line->opens(), 0);
        QVERIFY(rig.sent.isEmpty());
    } else {
        QCOMPARE(rig.script.boxes.last().caption, QStringLiteral("Upload Error"));
        COMPARE_BYTES(rig.sent, PFrame + withoutLineEnds(content) + VerifyFrames);
    }
    QVERIFY(rig.cmdLoadVisible);
}

void TestHexDownload::fileChangedAfterTheCheckChangesNothingOnTheWire_data() {
    QTest::addColumn<QString>("change");   // "delete", "replace" or "append"
    QTest::addColumn<QByteArray>("bytes"); // written over the file, or appended to it
    QTest::addColumn<int>("atLine");       // 0: while the "P" frame settles; else when the bar reaches it

    QTest::newRow("deleted while the P frame settles") << QStringLiteral("delete") << QByteArray() << 0;
    QTest::newRow("replaced by other records while the P frame settles")
        << QStringLiteral("replace") << HexGen::file(9, 8) << 0;
    QTest::newRow("replaced by a line too long to send, while the P frame settles")
        << QStringLiteral("replace") << QByteArray(":00000001FF\r\n") + QByteArray(32768, 'F') + "\r\n"
        << 0;
    QTest::newRow("appended to during the stream") << QStringLiteral("append") << HexGen::file(3) << 2;
}

// The file is read once, before the port opens: the instrument gets exactly the bytes that were checked.
void TestHexDownload::fileChangedAfterTheCheckChangesNothingOnTheWire() {
    QFETCH(QString, change);
    QFETCH(QByteArray, bytes);
    QFETCH(int, atLine);

    Rig rig;
    rig.logOutput = false;
    rig.reply = Accepting;
    const QByteArray content = HexGen::file(4);
    const QString path = writeFile(QStringLiteral("changed.hex"), content);
    rig.script.files = {path};
    const auto changeTheFile = [&] {
        if (change == QLatin1String("delete")) {
            QVERIFY(QFile::remove(path));
        } else if (change == QLatin1String("replace")) {
            writeFile(QStringLiteral("changed.hex"), bytes);
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::Append));
            QCOMPARE(file.write(bytes), bytes.size());
        }
    };
    bool changed = false;
    rig.duringWait = [&](Upload::Wait wait) {
        if (wait == W::AfterProgramCommand && atLine == 0 && !changed) {
            changed = true;
            changeTheFile();
        }
    };
    rig.onBar = [&](int line) {
        if (line == atLine && atLine > 0 && !changed) {
            changed = true;
            changeTheFile();
        }
    };
    QVERIFY(rig.start(1));
    QVERIFY(rig.untilFinished());

    QVERIFY(changed);
    QVERIFY(rig.failures.isEmpty());
    QCOMPARE(rig.script.boxes.size(), 1);
    QCOMPARE(rig.script.boxes[0].caption, QStringLiteral("Upload Complete"));
    COMPARE_BYTES(rig.sent, PFrame + withoutLineEnds(content) + VerifyFrames);
    COMPARE_BYTES(rig.line->wire(), PFrame + withoutLineEnds(content) + VerifyFrames);
    QCOMPARE(rig.barMax, 5);
    QCOMPARE(rig.barValues, upTo(5));
    QCOMPARE(rig.upload.file()->size, content.size());
    QCOMPARE(rig.upload.file()->sha256, QCryptographicHash::hash(content, QCryptographicHash::Sha256));
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes[0].ending, Upload::Ending::Accepted);
}

void TestHexDownload::serialFailureRetriesTheSameStep_data() {
    QTest::addColumn<qsizetype>("failAt"); // index of the byte in the whole stream
    QTest::addColumn<qsizetype>("resendFrom");
    QTest::addColumn<Upload::Phase>("phase");

    const qsizetype file = withoutLineEnds(HexGen::file(4)).size();
    const qsizetype lineLength = 43; // 16-byte records
    using P = Upload::Phase;
    QTest::newRow("first character of the file") << qsizetype(4) << qsizetype(4) << P::Sending;
    QTest::newRow("middle of the second line")
        << qsizetype(4 + lineLength + 7) << qsizetype(4 + lineLength + 7) << P::Sending;
    QTest::newRow("first character of a line")
        << qsizetype(4 + 2 * lineLength) << qsizetype(4 + 2 * lineLength) << P::Sending;
    QTest::newRow("last character of the file") << 4 + file - 1 << 4 + file - 1 << P::Sending;
    // A frame goes out again whole, after what the failed attempt already put on the line.
    QTest::newRow("STX of the + frame") << 4 + file << 4 + file << P::Verifying;
    QTest::newRow("value of the B frame") << 4 + file + 4 + 2 << 4 + file + 4 << P::Verifying;
    QTest::newRow("EOT of the V frame") << 4 + file + 8 + 3 << 4 + file + 8 << P::Verifying;
}

void TestHexDownload::serialFailureRetriesTheSameStep() {
    QFETCH(qsizetype, failAt);
    QFETCH(qsizetype, resendFrom);
    QFETCH(Upload::Phase, phase);

    Rig rig;
    rig.logOutput = false;
    const QByteArray content = HexGen::file(4);
    const QString path = writeFile(QStringLiteral("serial.hex"), content);
    const QByteArray stream = PFrame + withoutLineEnds(content) + VerifyFrames;
    rig.script.files = {path};
    rig.script.answers = {Dialogs::vbRetry};
    rig.line->failAtByte = failAt;
    int barAtFailure = -2;
    rig.onBox = [&](int) {
        rig.boxPhases.append(rig.upload.phase());
        barAtFailure = rig.barValues.constLast();
    };
    QVERIFY(rig.start(1));

    QCOMPARE(rig.boxPhases, QList<Upload::Phase>{phase});
    const QString text = rig.script.boxes[0].text;
    QVERIFY2(text.startsWith(QStringLiteral("There was an error reading ") + path +
                             QStringLiteral(".\r\n\r\nPlease refer to the following description: ")),
             qPrintable(text));
    QVERIFY2(text.contains(QLatin1String("COM1 (/fake/com1) failed")), qPrintable(text));
    QVERIFY2(text.endsWith(QLatin1String(" Error number is: 8020")), qPrintable(text));
    QCOMPARE(rig.script.boxes[0].caption, QStringLiteral("ERROR"));
    // Retry opened the same device again, and the stream went on from the character that failed.
    QCOMPARE(rig.line->opens(), 2);
    COMPARE_BYTES(rig.sent, stream.left(failAt) + stream.mid(resendFrom));
    // One report per line: the retry moved nothing.
    QCOMPARE(rig.barValues, upTo(5));
    if (phase == Upload::Phase::Sending)
        QCOMPARE(barAtFailure, int((failAt - 4) / 43 + 1));
    QVERIFY(rig.armedForVerdict);
    // The verdict knows whether the file went on part-way through after the line failed: the instrument
    // may have lost what the line dropped then.
    QVERIFY(rig.untilFinished(5000));
    QCOMPARE(rig.verdicts.size(), 1);
    QCOMPARE(rig.verdicts[0].resumed, phase == Upload::Phase::Sending && failAt > 4);
}

void TestHexDownload::lineFailingAfterAWriteHoldsTheStreamUntilRetry_data() {
    QTest::addColumn<qsizetype>(
        "failAfter"); // index in the whole stream of the byte written as the line fails

    QTest::newRow("first character of the file") << qsizetype(4);
    QTest::newRow("inside the first burst of the file") << qsizetype(4 + 300);
    QTest::newRow("while the queue is topped up") << qsizetype(4 + 1000);
}

// A port reports a write error after the write: what it had not carried yet is lost, and the next Output
// says so. Nothing goes on until the operator has been told and pressed Retry.
void TestHexDownload::lineFailingAfterAWriteHoldsTheStreamUntilRetry() {
    QFETCH(qsizetype, failAfter);

    auto *fake = new FakeLine(FakeLine::SettingsSpeed);
    Rig rig(fake);
    rig.logOutput = false;
    rig.answerAfterMs = 200;
    const QByteArray content = HexGen::file(40); // about 1.8 s of wire
    const QByteArray stream = PFrame + withoutLineEnds(content) + VerifyFrames;
    const QString path = writeFile(QStringLiteral("after.hex"), content);
    rig.script.files = {path};
    rig.script.answers = {Dialogs::vbRetry};
    fake->failAfterByte = failAfter;
    qint64 writtenAtFailure = -1;
    QObject::connect(fake, &SerialLine::failed, fake, [&] {
        if (writtenAtFailure < 0)
            writtenAtFailure = fake->writtenTotal();
    });
    QVERIFY(rig.start(1));

    QCOMPARE(rig.boxPhases, QList<Upload::Phase>{Upload::Phase::Sending});
    QCOMPARE(rig.failures.size(), 1);
    QCOMPARE(rig.failures[0].failure.number(), int(Failure::DeviceError));
    const ScriptedDialogs::Box &box = rig.script.boxes[0];
    QCOMPARE(box.caption, QStringLiteral("ERROR"));
    QVERIFY2(box.text.startsWith(QStringLiteral("There was an error reading ") + path), qPrintable(box.text));
    QVERIFY2(box.text.endsWith(QLatin1String(" Error number is: 8020")), qPrintable(box.text));
    // The failure came after the write of that byte, and before the Output after it.
    QVERIFY2(writtenAtFailure > failAfter, qPrintable(QString::number(writtenAtFailure)));
    // From the failure to the Retry nothing was written, however long the box stayed up.
    QCOMPARE(rig.lateAnswers.size(), 2); // the file dialog, the read-error box
    QCOMPARE(rig.lateAnswers[1].sentBefore, writtenAtFailure);
    // Retry opened the line again and went on from the character whose Output failed; each character
    // was handed to the line once.
    QCOMPARE(fake->opens(), 2);
    COMPARE_BYTES(rig.sent, stream);
    QVERIFY(eventually([&] { return fake->wire().endsWith(VerifyFrames); }, 5000));
    const QByteArray wire = fake->wire();
    const qsizetype before = wire.size() - (stream.size() - writtenAtFailure);
    QVERIFY2(before >= PFrame.size() && before <= failAfter, qPrintable(QString::number(before)));
    COMPARE_BYTES(wire, stream.left(before) + stream.mid(writtenAtFailure));
    QCOMPARE(rig.barValues, upTo(41));
    QVERIFY(rig.armedForVerdict);
}

void TestHexDownload::lineFailingWhileWaitingAfterPGoesToTheReadErrorBox_data() {
    QTest::addColumn<bool>("retry");
    QTest::newRow("Retry: the wait again, then the file") << true;
    QTest::newRow("Cancel: over, nothing more sent") << false;
}

void TestHexDownload::lineFailingWhileWaitingAfterPGoesToTheReadErrorBox() {
    QFETCH(bool, retry);

    Rig rig;
    rig.logOutput = false;
    rig.reply = Accepting;
    rig.cutWaits[W::AfterProgramCommand] = 400;
    const QByteArray content = HexGen::file(4);
    const QByteArray stream = PFrame + withoutLineEnds(content) + VerifyFrames;
    const QString path = writeFile(QStringLiteral("settle.hex"), content);
    rig.script.files = {path};
    rig.script.answers = {retry ? Dialogs::vbRetry : Dialogs::vbCancel};
    QElapsedTimer clock;
    qint64 failedAtMs = -1;
    qint64 boxAtMs = -1;
    qint64 offMs = 0; // between the two, off a processor
    rig.duringWait = [&](Upload::Wait wait) {
        if (wait != W::AfterProgramCommand || failedAtMs >= 0)
            return;
        QTimer::singleShot(50, rig.line, [&] {
            failedAtMs = clock.elapsed();
            offMs = SchedClock::waitedNs();
            rig.line->fail(false);
        });
    };
    rig.onBox = [&](int) {
        rig.boxPhases.append(rig.upload.phase());
        if (boxAtMs < 0) {
            boxAtMs = clock.elapsed();
            offMs = (SchedClock::waitedNs() - offMs) / 1000000;
        }
    };
    clock.start();
    rig.download(Port::com(1));
    QVERIFY(rig.untilFinished());

    QCOMPARE(rig.boxPhases.value(0), Upload::Phase::WaitingAfterP);
    QCOMPARE(rig.failures.size(), 1);
    const ScriptedDialogs::Box &box = rig.script.boxes[0];
    QCOMPARE(box.caption, QStringLiteral("ERROR"));
    QCOMPARE(box.buttons, Dialogs::RetryCancel);
    QVERIFY2(box.text.startsWith(QStringLiteral("There was an error reading ") + path), qPrintable(box.text));
    QVERIFY2(box.text.endsWith(QLatin1String(" Error number is: 8020")), qPrintable(box.text));
    QCOMPARE(rig.failures[0].phase, Upload::Phase::WaitingAfterP);
    // The wait ends as the line fails: the operator hears of it at once, not when the wait is over.
    QVERIFY2(boxAtMs - failedAtMs - offMs < 200,
             qPrintable(QStringLiteral("%1 ms, %2 ms off a processor").arg(boxAtMs - failedAtMs).arg(offMs)));
    QCOMPARE(rig.outcomes.size(), 1);
    if (retry) {
        // The instrument gets its whole wait again on the line opened again, then the whole file.
        QCOMPARE(rig.waits, (QList<std::pair<Upload::Wait, int>>{{W::AfterOpen, 500},
                                                                 {W::AfterProgramCommand, 2000},
                                                                 {W::AfterProgramCommand, 2000},
                                                                 {W::ForAcceptance, 5000}}));
        QCOMPARE(rig.line->opens(), 2);
        COMPARE_BYTES(rig.sent, stream);
        COMPARE_BYTES(rig.line->wire(), stream);
        QCOMPARE(rig.script.boxes.constLast().caption, QStringLiteral("Upload Complete"));
        QCOMPARE(rig.outcomes[0].ending, Upload::Ending::Accepted);
    } else {
        QCOMPARE(rig.waits,
                 (QList<std::pair<Upload::Wait, int>>{{W::AfterOpen, 500}, {W::AfterProgramCommand, 2000}}));
        QCOMPARE(rig.script.boxes.size(), 1);
        QCOMPARE(rig.outcomes[0].ending, Upload::Ending::GivenUp);
        QVERIFY(!rig.upload.comm().PortOpen());
        QVERIFY(!rig.label2Visible);
        QVERIFY(!rig.barVisible);
        QVERIFY(rig.cmdLoadVisible);
        QTest::qWait(100);
        COMPARE_BYTES(rig.sent, PFrame);
    }
}

void TestHexDownload::requestsAnsweredLater_data() {
    QTest::addColumn<int>("answerAfterMs");
    QTest::newRow("from inside the request") << -1;
    QTest::newRow("300 ms later, from a timer") << 300;
}

// A host that answers when it likes (the terminal does, from its own timers) gets the same upload as the
// window's modal boxes, and the upload holds no event loop of its own meanwhile.
void TestHexDownload::requestsAnsweredLater() {
    QFETCH(int, answerAfterMs);

    Rig rig;
    rig.logOutput = false;
    rig.answerAfterMs = answerAfterMs;
    const QByteArray content = HexGen::file(4);
    const QByteArray stream = PFrame + withoutLineEnds(content) + VerifyFrames;
    rig.script.files = {writeFile(QStringLiteral("later.hex"), content)};
    rig.script.answers = {Dialogs::vbRetry};
    const qsizetype failAt = 4 + 43 + 7;
    rig.line->failAtByte = failAt;
    qsizetype sentAtBox = -1;
    rig.onBox = [&](int) {
        rig.boxPhases.append(rig.upload.phase());
        sentAtBox = rig.sent.size();
    };
    const int loopLevel = QThread::currentThread()->loopLevel();
    rig.download(Port::com(1));
    // The file dialog waits for its answer; the call has returned all the same.
    QCOMPARE(rig.entry.awaitsAnswer(), answerAfterMs >= 0);
    QVERIFY(eventually([&] { return rig.stepsDone(); }, 30000));

    QCOMPARE(rig.boxPhases, QList<Upload::Phase>{Upload::Phase::Sending});
    QCOMPARE(rig.line->opens(), 2);
    COMPARE_BYTES(rig.sent, stream);
    QCOMPARE(rig.barValues, upTo(5));
    QVERIFY(rig.armedForVerdict);
    if (answerAfterMs >= 0) {
        QCOMPARE(rig.lateAnswers.size(), 2);
        for (const Rig::LateAnswer &late : std::as_const(rig.lateAnswers)) {
            QCOMPARE(late.loopLevel, loopLevel);
            QVERIFY(!late.insideRequest);
            QVERIFY(late.awaited);
        }
        // Nothing went out while the read-error box waited.
        QCOMPARE(rig.lateAnswers[1].sentBefore, sentAtBox);
    } else {
        QVERIFY(rig.lateAnswers.isEmpty());
    }
}

void TestHexDownload::failureAfterThePortOpenedIsNoFileExit() {
    Rig rig;
    rig.script.files = {writeFile(QStringLiteral("p.hex"), HexGen::file(2))};
    rig.line->failAtByte = 1; // inside the "P" frame
    rig.download(Port::com(1));
    QVERIFY(rig.untilFinished());

    QCOMPARE(rig.failures.size(), 1);
    QCOMPARE(rig.failures[0].phase, Upload::Phase::Opening);
    QCOMPARE(rig.script.boxes.size(), 1);
    QCOMPARE(rig.script.boxes[0].text, NoFile);
    QCOMPARE(rig.script.boxes[0].caption, QStringLiteral("File Download"));
    QCOMPARE(rig.line->opens(), 1);
    QVERIFY(!rig.upload.comm().PortOpen());
    QVERIFY(!rig.label2Visible);
    QVERIFY(!rig.barVisible);
    QVERIFY(rig.cmdLoadVisible);
    COMPARE_BYTES(rig.sent, QByteArray("\x02"));
    QCOMPARE(rig.waits, (QList<std::pair<Upload::Wait, int>>{{W::AfterOpen, 500}}));
}

void TestHexDownload::portThatDoesNotOpenIsNoFileExit() {
    MappedPty line;
    PtyPair &pty = line.pty;
    QVERIFY(pty.isValid());
    InstrumentReader instrument(pty.masterFd());
    Rig rig(nullptr);
    rig.script.files = {writeFile(QStringLiteral("port.hex"), HexGen::file(2))};
    rig.download(Port::com(9)); // not mapped
    QVERIFY(rig.untilFinished());

    QCOMPARE(rig.failures.size(), 1);
    QCOMPARE(rig.failures[0].phase, Upload::Phase::Opening);
    QCOMPARE(rig.failures[0].failure.number(), int(Failure::InvalidPort));
    QCOMPARE(rig.script.boxes.size(), 1);
    QCOMPARE(rig.script.boxes[0].text, NoFile);
    QVERIFY(!rig.upload.comm().PortOpen());
    QVERIFY(!rig.label2Visible);
    QVERIFY(!rig.barVisible);
    QVERIFY(rig.cmdLoadVisible);
    QVERIFY(rig.waits.isEmpty());

    // The next upload on a good port is not told the port is already open.
    rig.script.files = {writeFile(QStringLiteral("port.hex"), HexGen::file(2))};
    QVERIFY(rig.start(1));
    QCOMPARE(rig.script.boxes.size(), 1);
    QVERIFY(rig.armedForVerdict);
    rig.upload.interrupt();
}

void TestHexDownload::mostLinesDownload() {
    Rig rig;
    rig.logOutput = false;
    const QByteArray content = HexGen::file(32766, 1); // and the end-of-file record: 32,767 lines
    rig.script.files = {writeFile(QStringLiteral("most.hex"), content)};
    // The window keeps its turns while the steps run through a large file: the longest between two turns,
    // less the time this thread waited for a processor meanwhile.
    QElapsedTimer turns;
    qint64 longestTurnMs = 0;
    qint64 waitedNs = SchedClock::waitedNs();
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 nowWaitedNs = SchedClock::waitedNs();
        longestTurnMs = qMax(longestTurnMs, turns.restart() - (nowWaitedNs - waitedNs) / 1000000);
        waitedNs = nowWaitedNs;
    });
    turns.start();
    ticker.start(5);
    QVERIFY(rig.start(1, 120000));
    ticker.stop();

    QVERIFY(rig.script.boxes.isEmpty());
    QCOMPARE(rig.barMax, 32767);
    QCOMPARE(rig.barValues.size(), 32768);
    QCOMPARE(rig.barValues.constLast(), 32767);
    COMPARE_BYTES(rig.sent, PFrame + withoutLineEnds(content) + VerifyFrames);
    QVERIFY2(longestTurnMs < 250, qPrintable(QString::number(longestTurnMs)));
}

void TestHexDownload::lineEnds_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("onTheLine");
    QTest::addColumn<int>("lines");

    const QByteArray records = HexGen::file(3);
    const QByteArray joined = withoutLineEnds(records);
    QTest::newRow("CR LF") << records << joined << 4;
    QTest::newRow("CR") << HexGen::file(3, 16, "\r") << joined << 4;
    QTest::newRow("LF only: the same bytes as CR LF") << HexGen::file(3, 16, "\n") << joined << 4;
    QTest::newRow("only a line end") << QByteArray("\r\n") << QByteArray() << 1;
    QTest::newRow("one line without a line end")
        << QByteArray(":00000001FF") << QByteArray(":00000001FF") << 1;
    QTest::newRow("two final line ends") << (records + "\r\n") << joined << 5;
    QTest::newRow("empty lines between records")
        << QByteArray(":A\r\n\r\n\r:B\r\r\n:C") << QByteArray(":A:B:C") << 6;
    QTest::newRow("Latin-1 bytes") << QByteArray(":\xA9\xFF\x80\r\n") << QByteArray(":\xA9\xFF\x80") << 1;
}

void TestHexDownload::lineEnds() {
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, onTheLine);
    QFETCH(int, lines);

    Rig rig;
    rig.logOutput = false;
    rig.script.files = {writeFile(QStringLiteral("ends.hex"), content)};
    // Some rows are no Intel HEX: send them anyway.
    rig.onBox = [&](int index) {
        if (rig.script.boxes[index].caption == QLatin1String("File Check"))
            rig.script.answers = {Dialogs::vbYes};
    };
    QVERIFY(rig.start(1));

    for (const ScriptedDialogs::Box &box : std::as_const(rig.script.boxes))
        QCOMPARE(box.caption, QStringLiteral("File Check"));
    COMPARE_BYTES(rig.sent, PFrame + onTheLine + VerifyFrames);
    QCOMPARE(rig.barMax, lines);
    QCOMPARE(rig.barValues, upTo(lines));
}

void TestHexDownload::verdict_data() {
    QTest::addColumn<QByteArray>(
        "duringSettling");                  // received in the 5000 ms wait, before the flag is cleared
    QTest::addColumn<QByteArray>("afterV"); // received after the "V" frame
    QTest::addColumn<int>("reason");
    QTest::addColumn<QByteArray>("loopbackAdds"); // "-": no loopback; else it gives back all, adding these

    const int accepted = int(ReplyVerdict::Accepted);
    const int rejected = int(ReplyVerdict::Rejected);
    const int noReply = int(ReplyVerdict::NoReply);
    QTest::newRow("accept") << QByteArray() << Accepting << accepted << QByteArray("-");
    QTest::newRow("reject") << QByteArray()
                            << QByteArray("\x02"
                                          "E1\x04")
                            << rejected << QByteArray("-");
    QTest::newRow("no reply") << QByteArray() << QByteArray() << noReply << QByteArray("-");
    QTest::newRow("V before the flag is cleared") << Accepting << QByteArray() << noReply << QByteArray("-");
    QTest::newRow("V before, V after") << Accepting << Accepting << accepted << QByteArray("-");
    QTest::newRow("V, then not V") << QByteArray()
                                   << QByteArray("\x02V1.0\x04\x02"
                                                 "E\x04")
                                   << rejected << QByteArray("-");
    QTest::newRow("not V, then V") << QByteArray()
                                   << QByteArray("\x02"
                                                 "E\x04\x02V\x04")
                                   << accepted << QByteArray("-");
    QTest::newRow("V frame left open")
        << QByteArray() << QByteArray("\x02V1.0") << noReply << QByteArray("-");
    // An earlier reply is forgotten when the verification starts, not only its verdict.
    QTest::newRow("V before, a stray EOT after")
        << Accepting << QByteArray("\x04") << rejected << QByteArray("-");
    QTest::newRow("V begun before, ended after")
        << QByteArray("\x02V1.0") << QByteArray("\x04") << rejected << QByteArray("-");
    // A line that sends the frames straight back (a loopback plug, no instrument) has not answered.
    QTest::newRow("only the frames echoed")
        << QByteArray() << VerifyFrames << int(ReplyVerdict::OnlyEcho) << QByteArray("-");
    QTest::newRow("echoed frames, then a reply")
        << QByteArray() << VerifyFrames + Accepting << accepted << QByteArray("-");
    QTest::newRow("echoed frames, then a refusal") << QByteArray()
                                                   << VerifyFrames + "\x02"
                                                                     "E1\x04"
                                                   << rejected << QByteArray("-");
    // A loopback plug gives back the "P" frame and the file too: its copy of the "V" frame, whole or with
    // a byte added, is no answer; an instrument that answers after it is.
    const int onlyEcho = int(ReplyVerdict::OnlyEcho);
    QTest::newRow("loopback") << QByteArray() << QByteArray() << onlyEcho << QByteArray();
    QTest::newRow("loopback adding a byte")
        << QByteArray() << QByteArray() << onlyEcho << QByteArray(1, '\0');
    QTest::newRow("loopback adding a byte, then a reply")
        << QByteArray() << Accepting << accepted << QByteArray(1, '\0');
}

void TestHexDownload::verdict() {
    QFETCH(QByteArray, duringSettling);
    QFETCH(QByteArray, afterV);
    QFETCH(int, reason);
    QFETCH(QByteArray, loopbackAdds);
    const bool accepted = reason == int(ReplyVerdict::Accepted);

    Rig rig;
    rig.loopback = loopbackAdds != "-";
    if (rig.loopback)
        rig.loopbackAdds = loopbackAdds;
    rig.script.files = {writeFile(QStringLiteral("verdict.hex"), HexGen::file(2))};
    rig.reply = afterV;
    rig.duringWait = [&](Upload::Wait wait) {
        if (wait == W::ForAcceptance && !duringSettling.isEmpty())
            rig.line->receive(duringSettling);
    };
    bool acceptedWhileSettling = false;
    connect(&rig.upload.comm(), &MSComm::OnComm, this, [&] {
        acceptedWhileSettling |=
            rig.upload.phase() == Upload::Phase::Settling && rig.upload.replies().UploadAccepted;
    });
    bool openWhileBoxShown = false;
    rig.onBox = [&](int) { openWhileBoxShown = rig.upload.comm().PortOpen(); };
    QElapsedTimer clock;
    clock.start();
    QVERIFY(rig.start(1));
    QVERIFY(rig.armedForVerdict);
    // A whole reply was handled, and still did not count.
    QCOMPARE(acceptedWhileSettling, duringSettling.endsWith('\x04'));

    QTRY_COMPARE(rig.script.boxes.size(), 1);
    QVERIFY2(clock.elapsed() >= 200, qPrintable(QString::number(clock.elapsed())));
    const ScriptedDialogs::Box &box = rig.script.boxes[0];
    QCOMPARE(box.text, accepted ? Successful : Unsuccessful);
    QCOMPARE(box.caption, accepted ? QStringLiteral("Upload Complete") : QStringLiteral("Upload Error"));
    QCOMPARE(box.icon, accepted ? Dialogs::Information : Dialogs::Error);
    QCOMPARE(box.buttons, Dialogs::OkOnly);
    QVERIFY(openWhileBoxShown);
    QVERIFY(!rig.upload.comm().PortOpen());
    QVERIFY(rig.cmdLoadVisible);
    QVERIFY(!rig.upload.timer1().isActive());
    QVERIFY(!rig.upload.isRunning());
    // The verdict says why, in types; the outcome carries it.
    QCOMPARE(rig.verdicts.size(), 1);
    QCOMPARE(int(rig.verdicts[0].reason), reason);
    QCOMPARE(rig.verdicts[0].accepted, accepted);
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes[0].ending, accepted ? Upload::Ending::Accepted : Upload::Ending::NotAccepted);
    QVERIFY(rig.outcomes[0].verdict);
    QCOMPARE(int(rig.outcomes[0].verdict->reason), reason);

    // Once only, and a late reply changes nothing.
    rig.line->receive("\x02V\x04");
    QTest::qWait(250);
    QCOMPARE(rig.script.boxes.size(), 1);
    QCOMPARE(rig.outcomes.size(), 1);
}

// The instrument has its 200 ms from the moment the "V" frame has left the wire, whatever the line still
// held when the frame was queued and however late the device took it: a reply that reaches the device
// 195 ms after the frame's last byte left counts, every time, also when the event loop has not yet come
// round to announce it (the verdict reads what the device holds before it decides).
void TestHexDownload::replyJustBeforeTheVerdictCounts_data() {
    QTest::addColumn<int>("takeDelayMs");
    QTest::newRow("the device takes the frames at once") << 0;
    QTest::newRow("the device takes them 60 ms late") << 60;
}

void TestHexDownload::replyJustBeforeTheVerdictCounts() {
    QFETCH(int, takeDelayMs);
    constexpr int Runs = 20;
    constexpr qint64 ReplyAfterNs = 195 * NsPerMs;
    const QString path = writeFile(QStringLiteral("late.hex"), HexGen::file(1));
    int accepted = 0;
    qint64 earliestVerdictNs = std::numeric_limits<qint64>::max();
    for (int run = 0; run < Runs; ++run) {
        auto *fake = new FakeLine(FakeLine::SettingsSpeed);
        fake->takeDelayNs = takeDelayMs * NsPerMs;
        Rig rig(fake);
        rig.logOutput = false;
        rig.script.files = {path};
        QByteArray carried;
        qint64 frameEndNs = -1; // when it left the fake wire
        qint64 verdictNs = -1;
        fake->onWire = [&](char byte) {
            carried.append(byte);
            if (frameEndNs >= 0 || !carried.endsWith(VFrame))
                return;
            // When the EOT left the wire, not when this hook ran.
            frameEndNs = fake->wireTimesNs().constLast();
            fake->receiveAt(Accepting, frameEndNs + ReplyAfterNs);
        };
        QObject::connect(&rig.upload, &Upload::verdictGiven, fake, [&] { verdictNs = fake->nowNs(); });
        QVERIFY(rig.start(1));
        QVERIFY(rig.untilFinished(5000));
        QCOMPARE(rig.verdicts.size(), 1);
        QVERIFY(frameEndNs >= 0);
        earliestVerdictNs = qMin(earliestVerdictNs, verdictNs - frameEndNs);
        accepted += rig.verdicts[0].accepted ? 1 : 0;
    }
    qInfo("%d runs: verdicts at least %.2f ms after the V frame left the wire", Runs,
          double(earliestVerdictNs) / NsPerMs);
    QCOMPARE(accepted, Runs);
    QVERIFY2(earliestVerdictNs >= 200 * NsPerMs, qPrintable(QString::number(earliestVerdictNs)));
}

void TestHexDownload::eachEndingIsReported_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("ending");
    QTest::addColumn<int>("reason");        // of the verdict; -1: no verdict
    QTest::addColumn<int>("failureNumber"); // of the last failure met; 0: none
    QTest::addColumn<int>("failurePhase");
    QTest::addColumn<int>("fileEnding"); // how the file's entry ended, when the file never reached the upload

    using E = Upload::Ending;
    using F = HexFileEntry::Result::Kind;
    using P = Upload::Phase;
    QTest::newRow("accepted") << "accepted" << int(E::Accepted) << int(ReplyVerdict::Accepted) << 0 << 0
                              << -1;
    QTest::newRow("not accepted") << "rejected" << int(E::NotAccepted) << int(ReplyVerdict::Rejected) << 0
                                  << 0 << -1;
    QTest::newRow("no file: the dialog cancelled")
        << "dialog cancelled" << -1 << -1 << int(CommonDialog::cdlCancel) << 0 << int(F::NotChosen);
    QTest::newRow("no file: the File Check answered No")
        << "not Intel HEX" << -1 << -1 << 0 << 0 << int(F::Refused);
    QTest::newRow("given up: Cancel after a failure")
        << "failure, Cancel" << int(E::GivenUp) << -1 << int(Failure::DeviceError) << int(P::Sending) << -1;
    // The host may interrupt from an event of its own or from inside one of the upload's.
    QTest::newRow("interrupted mid-stream") << "interrupt" << int(E::Interrupted) << -1 << 0 << 0 << -1;
    QTest::newRow("interrupted from inside a progress report")
        << "interrupt in progress" << int(E::Interrupted) << -1 << 0 << 0 << -1;
    QTest::newRow("interrupted from inside a phase change")
        << "interrupt in phase" << int(E::Interrupted) << -1 << 0 << 0 << -1;
    QTest::newRow("interrupted while the verdict is shown")
        << "interrupt in verdict" << int(E::Interrupted) << int(ReplyVerdict::Accepted) << 0 << 0 << -1;
}

void TestHexDownload::eachEndingIsReported() {
    QFETCH(QString, how);
    QFETCH(int, ending);
    QFETCH(int, reason);
    QFETCH(int, failureNumber);
    QFETCH(int, failurePhase);
    QFETCH(int, fileEnding);

    auto *fake = new FakeLine(FakeLine::SettingsSpeed);
    Rig rig(fake);
    rig.logOutput = false;
    const QByteArray content =
        how == QLatin1String("not Intel HEX") ? QByteArray("shopping list\r\n") : HexGen::file(20);
    const QByteArray stream = PFrame + withoutLineEnds(content) + VerifyFrames;
    if (how != QLatin1String("dialog cancelled"))
        rig.script.files = {writeFile(QStringLiteral("ending.hex"), content)};
    rig.reply = how == QLatin1String("rejected") ? QByteArray("\x02"
                                                              "E1\x04")
                                                 : Accepting;
    if (how == QLatin1String("failure, Cancel")) {
        fake->failAtByte = 4 + 100;
        rig.script.answers = {Dialogs::vbCancel};
    }
    qsizetype sentAtInterrupt = -1;
    const auto stop = [&] {
        sentAtInterrupt = rig.sent.size();
        rig.upload.interrupt();
    };
    if (how == QLatin1String("interrupt") || how == QLatin1String("interrupt in progress")) {
        rig.onBar = [&, how](int line) {
            if (line != 5)
                return;
            if (how == QLatin1String("interrupt"))
                QTimer::singleShot(0, &rig.upload, stop);
            else
                stop();
        };
    } else if (how == QLatin1String("interrupt in phase")) {
        rig.onPhase = [&](Upload::Phase phase) {
            if (phase == Upload::Phase::Settling)
                stop();
        };
    } else if (how == QLatin1String("interrupt in verdict")) {
        rig.onVerdict = stop;
    }
    rig.download(Port::com(1));
    QVERIFY(rig.untilFinished());
    // Past any verdict that could still come.
    QTest::qWait(300);

    if (fileEnding >= 0) {
        // Nothing of the file reached the upload: the entry says why, and the port was never opened.
        QVERIFY(rig.outcomes.isEmpty());
        QCOMPARE(rig.fileResults.size(), 1);
        QCOMPARE(int(rig.fileResults[0].kind), fileEnding);
        QCOMPARE(rig.fileResults[0].failure ? rig.fileResults[0].failure->number() : 0, failureNumber);
        QCOMPARE(rig.line->opens(), 0);
        QVERIFY(rig.cmdLoadVisible);
        return;
    }
    QCOMPARE(rig.outcomes.size(), 1);
    const Upload::Outcome &outcome = rig.outcomes[0];
    QCOMPARE(int(outcome.ending), ending);
    QCOMPARE(outcome.verdict.has_value(), reason >= 0);
    if (outcome.verdict) {
        QCOMPARE(int(outcome.verdict->reason), reason);
        QCOMPARE(outcome.verdict->accepted, reason == int(ReplyVerdict::Accepted));
    }
    QCOMPARE(outcome.failure ? outcome.failure->failure.number() : 0, failureNumber);
    if (outcome.failure)
        QCOMPARE(int(outcome.failure->phase), failurePhase);
    QVERIFY(!rig.upload.isRunning());
    QVERIFY(!rig.upload.comm().PortOpen());
    QVERIFY(!rig.upload.timer1().isActive());
    QVERIFY(rig.cmdLoadVisible);
    if (ending == int(Upload::Ending::Interrupted)) {
        // Closed at once: nothing written after, nothing asked; only a verdict already given was shown.
        QVERIFY(sentAtInterrupt > PFrame.size());
        QCOMPARE(rig.sent.size(), sentAtInterrupt);
        QVERIFY(rig.failures.isEmpty());
        QCOMPARE(rig.script.boxes.size(), outcome.verdict ? 1 : 0);
        const QByteArray wire = fake->wire();
        QVERIFY(wire.size() <= sentAtInterrupt);
        COMPARE_BYTES(wire, stream.left(wire.size()));
    }
}

void TestHexDownload::secondDownloadWhileOneRunsIsRefused() {
    Rig rig(FakeLine::SettingsSpeed);
    rig.logOutput = false;
    const QByteArray content = HexGen::file(10);
    rig.script.files = {writeFile(QStringLiteral("first.hex"), content),
                        writeFile(QStringLiteral("second.hex"), HexGen::file(1))};
    rig.download(Port::com(1));
    // The first starts once its file is read: a few turns later on a busy machine.
    QVERIFY(eventually([&] { return rig.upload.isRunning(); }, 10000));
    const PreflightResult second = preflight(rig.script.files.constLast());
    rig.upload.DownloadHexFile(Port::com(3), second.file);
    QCOMPARE(rig.script.openRequests.size(), 1);
    QVERIFY(rig.untilFinished());
    QCOMPARE(rig.line->opens(), 1);
    COMPARE_BYTES(rig.sent, PFrame + withoutLineEnds(content) + VerifyFrames);
}

void TestHexDownload::neverMoreThanTheQueueAheadOfTheWire_data() {
    QTest::addColumn<bool>("driverReportsQueue");
    QTest::newRow("a driver that says nothing (pty)") << false;
    QTest::newRow("a UART driver that says what it holds") << true;
}

void TestHexDownload::neverMoreThanTheQueueAheadOfTheWire() {
    QFETCH(bool, driverReportsQueue);
    // 9600 baud 8N1: the wire carries 960 characters a second, whatever the driver takes at once.
    auto *fake = new FakeLine(FakeLine::SettingsSpeed);
    fake->reportsQueue = driverReportsQueue;
    fake->transmitBuffer = 64 * 1024;
    Rig rig(fake);
    rig.logOutput = false;
    qint64 mostAhead = 0;
    fake->onWrite = [&](const QByteArray &bytes) {
        rig.sent.append(bytes);
        mostAhead = qMax(mostAhead, rig.sent.size() - rig.line->wire().size());
    };
    const QByteArray content = HexGen::file(40); // about 1.8 s of wire
    rig.script.files = {writeFile(QStringLiteral("paced.hex"), content)};
    QElapsedTimer clock;
    clock.start();
    QVERIFY(rig.start(1));
    const qint64 tookMs = clock.elapsed();

    const qsizetype characters = PFrame.size() + withoutLineEnds(content).size() + VerifyFrames.size();
    // The device starts on what Output took at the next turn of the event loop: a character or two.
    QVERIFY2(mostAhead <= MSComm::OutBufferSize + 4, qPrintable(QString::number(mostAhead)));
    // The stream took as long as the wire needs: it was paced, not just bounded.
    QVERIFY2(tookMs >= (characters - MSComm::OutBufferSize) * 1000 / 960,
             qPrintable(QString::number(tookMs)));
    QVERIFY(rig.untilFinished());
    COMPARE_BYTES(rig.line->wire(), PFrame + withoutLineEnds(content) + VerifyFrames);
}

void TestHexDownload::boxHeldOpenMidStreamLeavesNoGap() {
    auto *fake = new FakeLine(FakeLine::SettingsSpeed);
    fake->reportsQueue = false;
    Rig rig(fake);
    rig.logOutput = false;
    const QByteArray content = HexGen::file(50); // 2.2 s of wire
    rig.script.files = {writeFile(QStringLiteral("box.hex"), content)};
    rig.onBar = [](int value) {
        if (value == 15)
            holdABoxOpen(1200);
    };
    QVERIFY(rig.start(1));

    const QList<qint64> times = rig.line->wireTimesNs();
    const qsizetype first = PFrame.size();
    const qsizetype last = first + withoutLineEnds(content).size();
    const auto [gap, at] = largestGap(times, first, last);
    // One character takes 1.04 ms; the wire never ran dry while the box was up.
    QVERIFY2(gap < 5 * NsPerMs, qPrintable(QStringLiteral("%1 ns at %2").arg(gap).arg(at)));
}

void TestHexDownload::pacedWaitsCountFromTheLastByteOnTheWire() {
    auto *fake = new FakeLine(FakeLine::SettingsSpeed);
    fake->reportsQueue = false;
    Rig rig(fake);
    rig.logOutput = false;
    QList<int> planned;
    rig.upload.setWaitPlan([&](Upload::Wait, qint32 ms) {
        planned << ms / 10;
        return ms / 10; // 50, 200 and 500 ms
    });
    const QByteArray file = withoutLineEnds(HexGen::file(30));
    rig.script.files = {writeFile(QStringLiteral("waits.hex"), HexGen::file(30))};
    QVERIFY(rig.start(1));
    QVERIFY(rig.untilFinished());

    const QList<qint64> times = rig.line->wireTimesNs();
    QCOMPARE(times.size(), PFrame.size() + file.size() + VerifyFrames.size());
    const qint64 pEnd = times[PFrame.size() - 1];
    const qint64 dataStart = times[PFrame.size()];
    const qint64 dataEnd = times[PFrame.size() + file.size() - 1];
    const qint64 plusStart = times[PFrame.size() + file.size()];
    // Measured on the wire: the wait starts when the last character has left it, not when it was queued
    // (the queue held half a second of characters then).
    QVERIFY2(dataStart - pEnd >= planned[1] * NsPerMs, qPrintable(QString::number(dataStart - pEnd)));
    QVERIFY2(plusStart - dataEnd >= planned[2] * NsPerMs, qPrintable(QString::number(plusStart - dataEnd)));
    QVERIFY2(plusStart - dataEnd < (planned[2] + 250) * NsPerMs,
             qPrintable(QString::number(plusStart - dataEnd)));
}

void TestHexDownload::stalledLineFailsIntoRetry() {
    auto *fake = new FakeLine(FakeLine::SettingsSpeed);
    Rig rig(fake);
    rig.logOutput = false;
    rig.upload.comm().setWriteTimeout(300);
    const QByteArray content = HexGen::file(30);
    const QByteArray stream = PFrame + withoutLineEnds(content) + VerifyFrames;
    rig.script.files = {writeFile(QStringLiteral("stall.hex"), content)};
    rig.script.answers = {Dialogs::vbRetry};
    // The far end holds the line once the stream is under way.
    rig.onBar = [&](int value) {
        if (value == 3)
            fake->setStalled(true);
    };
    rig.onBox = [&](int) {
        rig.boxPhases.append(rig.upload.phase());
        fake->setStalled(false);
    };
    QVERIFY(rig.start(1));

    QCOMPARE(rig.boxPhases, QList<Upload::Phase>{Upload::Phase::Sending});
    QVERIFY2(rig.script.boxes[0].text.endsWith(QStringLiteral(" Error number is: 8021")),
             qPrintable(rig.script.boxes[0].text));
    QVERIFY(rig.untilFinished());
    COMPARE_BYTES(rig.line->wire(), stream);
    QCOMPARE(rig.barValues, upTo(31));
}

void TestHexDownload::realTimeDownloadOnPty() {
    MappedPty line;
    PtyPair &pty = line.pty;
    QVERIFY(pty.isValid());
    const QByteArray content = HexGen::file(20);
    const QByteArray file = withoutLineEnds(content);
    InstrumentReader instrument(pty.masterFd(), InstrumentReader::Fast,
                                InstrumentReader::replyToV(Accepting));

    Rig rig(nullptr);
    rig.realWaits = true;
    rig.script.files = {writeFile(QStringLiteral("real.hex"), content)};
    const qint64 start = instrument.nowMs();
    QVERIFY(rig.start(1));
    const qint64 verdictArmedAt = instrument.nowMs();
    QTRY_COMPARE_WITH_TIMEOUT(rig.script.boxes.size(), 1, 2000);

    const QByteArray stream = PFrame + file + VerifyFrames;
    QVERIFY(instrument.waitFor(stream.size(), 1000));
    COMPARE_BYTES(instrument.received(), stream);
    QCOMPARE(rig.script.boxes[0].caption, QStringLiteral("Upload Complete"));

    const QList<qint64> at = instrument.arrivalsMs();
    const qint64 pFrameEnd = at[PFrame.size() - 1];
    const qint64 fileStart = at[PFrame.size()];
    const qint64 fileEnd = at[PFrame.size() + file.size() - 1];
    const qint64 framesStart = at[PFrame.size() + file.size()];
    qInfo(
        "on the line: P frame %lld ms after the start, file %lld ms after it, frames %lld ms after the file",
        pFrameEnd - start, fileStart - pFrameEnd, framesStart - fileEnd);
    QVERIFY(pFrameEnd - start > 500);
    QVERIFY(fileStart - pFrameEnd >= 2000);
    QVERIFY(framesStart - fileEnd >= 5000);
    QVERIFY(verdictArmedAt - start > 7500);
    QVERIFY(!rig.upload.comm().PortOpen());
}

void TestHexDownload::windowStaysAliveAtLineRateOnPty() {
    MappedPty line;
    PtyPair &pty = line.pty;
    QVERIFY(pty.isValid());
    // About two seconds of a 960 bytes/s line.
    const QByteArray content = HexGen::file(45);
    const QByteArray stream = PFrame + withoutLineEnds(content) + VerifyFrames;
    InstrumentReader instrument(pty.masterFd(), 960);

    Rig rig(nullptr);
    rig.script.files = {writeFile(QStringLiteral("slow.hex"), content)};
    // Each tick's time less what the machine kept this thread off a processor until then: a gap is then
    // the window's own.
    QList<qint64> ticks;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    const qint64 waitedAtStartNs = SchedClock::waitedNs();
    connect(&ticker, &QTimer::timeout, this, [&] {
        if (rig.upload.phase() == Upload::Phase::Sending)
            ticks.append(instrument.nowMs() - (SchedClock::waitedNs() - waitedAtStartNs) / 1000000);
    });
    ticker.start(20);
    const qint64 start = instrument.nowMs();
    QVERIFY(rig.start(1));
    const qint64 end = instrument.nowMs();
    ticker.stop();

    QVERIFY(rig.script.boxes.isEmpty());
    QVERIFY(instrument.waitFor(stream.size(), 5000));
    COMPARE_BYTES(instrument.received(), stream);
    QCOMPARE(rig.barValues, upTo(46));

    const auto [largest, at] = largestGap(ticks, 0, ticks.size());
    Q_UNUSED(at);
    qInfo("upload %lld ms, %lld ticks during the stream, largest gap %lld ms, the pty held %lld at most",
          end - start, qint64(ticks.size()), largest, qint64(instrument.largestBacklog()));
    QVERIFY2(end - start > 1500, "the line never held the stream back");
    QVERIFY(ticks.size() >= (end - start - 2500) / 20 / 3);
    QVERIFY(largest < 250);
    // The program never ran further ahead of a line-rate reader than its output queue.
    // The reader looks every 5 ms, when about five more characters have come.
    QVERIFY2(instrument.largestBacklog() <= MSComm::OutBufferSize + 16,
             qPrintable(QString::number(instrument.largestBacklog())));
}

void TestHexDownload::floodFromTheLineChangesNothing() {
    MappedPty line;
    PtyPair &pty = line.pty;
    QVERIFY(pty.isValid());
    const QByteArray content = HexGen::file(35); // 1.5 s of wire
    const QByteArray stream = PFrame + withoutLineEnds(content) + VerifyFrames;
    InstrumentReader instrument(pty.masterFd(), InstrumentReader::Fast,
                                InstrumentReader::replyToV(Accepting));

    // Noise without frame characters, as fast as the pty takes it, for as long as the file streams.
    std::atomic<bool> flooding = true;
    std::atomic<qint64> flooded = 0;
    std::atomic<int> foundFull = 0;
    std::thread noise([&] {
        const QByteArray chunk(64 * 1024, 'x');
        while (flooding) {
            const ssize_t n = ::write(pty.masterFd(), chunk.constData(), size_t(chunk.size()));
            if (n > 0) {
                flooded += n;
            } else {
                ++foundFull;
                ::usleep(200);
            }
        }
    });

    Rig rig(nullptr);
    rig.script.files = {writeFile(QStringLiteral("flood.hex"), content)};
    const auto rssKb = [] {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return qint64(-1);
        for (const QByteArray &l : status.readAll().split('\n')) {
            if (l.startsWith("VmRSS:"))
                return l.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
        return qint64(-1);
    };
    const qint64 rssBefore = rssKb();
    qint64 rssMost = rssBefore;
    // Between two turns, less the time this thread waited for a processor (the noise, busy loops beside).
    qint64 lastTick = instrument.nowMs();
    qint64 lastWaitedNs = SchedClock::waitedNs();
    qint64 longestWithoutTurn = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&] {
        const qint64 now = instrument.nowMs();
        const qint64 waitedNs = SchedClock::waitedNs();
        longestWithoutTurn = qMax(longestWithoutTurn, now - lastTick - (waitedNs - lastWaitedNs) / 1000000);
        lastTick = now;
        lastWaitedNs = waitedNs;
        rssMost = qMax(rssMost, rssKb());
        if (int(rig.upload.phase()) > int(Upload::Phase::Sending))
            flooding = false;
    });
    ticker.start(10);
    const bool reachedVerdictTimer = rig.start(1, 60000);
    flooding = false;
    noise.join();
    QVERIFY(reachedVerdictTimer);
    QVERIFY(rig.untilFinished(5000));
    ticker.stop();

    qInfo("%lld bytes of noise, the window went %lld ms without a turn at most, RSS grew %lld kB",
          qint64(flooded), longestWithoutTurn, rssMost - rssBefore);
    // A flood it is when the pty was full again and again, the program never taking all that came, and
    // when it overran the program's read buffer many times; how many bytes that is depends on how fast
    // the program reads (a sanitizer build reads slower).
    QVERIFY2(foundFull >= 10 && flooded > 4 * QSerialLine::ReadBufferSize,
             qPrintable(QStringLiteral("%1 bytes, the pty found full %2 times").arg(flooded).arg(foundFull)));
    COMPARE_BYTES(instrument.received(), stream);
    QCOMPARE(rig.script.boxes.constLast().caption, QStringLiteral("Upload Complete"));
#ifndef __SANITIZE_ADDRESS__
    // (AddressSanitizer holds freed memory back on purpose, so there the figure says nothing.)
    QVERIFY2(rssMost - rssBefore < 100 * 1024, qPrintable(QString::number(rssMost - rssBefore)));
#endif
    QVERIFY2(longestWithoutTurn < 250, qPrintable(QString::number(longestWithoutTurn)));
    QVERIFY(rig.upload.replies().ReplyBuffer.size() <= ReplyState::MaxReplyLength);
}

QTEST_MAIN(TestHexDownload)
#include "tst_hexdownload.moc"
