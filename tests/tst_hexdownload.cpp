#include "commandframes.h"
#include "downloadhost.h"
#include "failure.h"
#include "fakeline.h"
#include "hexdownload.h"
#include "hexgen.h"
#include "instrumentreader.h"
#include "linechecks.h"
#include "mscomm.h"
#include "ptypair.h"
#include "scripteddialogs.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <thread>
#include <unistd.h>

namespace {

const QByteArray PFrame("\x02P0\x04");
const QByteArray VFrame("\x02V0\x04");
const QByteArray VerifyFrames("\x02+0\x04\x02"
                              "B0\x04\x02V0\x04");
const QString Successful = QStringLiteral("The upload was successful.  Please turn machine off and back on.");
const QString Unsuccessful = QStringLiteral("The upload was unsuccessful.");
const QString NoFile = QStringLiteral("No file will be downloaded.");
constexpr qint64 NsPerMs = 1000000;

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

// The window as the download sees it: records what it is told to show.
class RecordingHost : public DownloadHost {
public:
    explicit RecordingHost(QStringList &log) : m_log(log) {
        timer1.setInterval(HexDownload::VerdictDelayMs);
        script.onBox = [this](int index) {
            const ScriptedDialogs::Box &box = script.boxes[index];
            m_log.append(QStringLiteral("box ") + box.caption);
            if (onBox)
                onBox(index);
        };
    }

    Dialogs &dialogs() override { return script; }
    void setLabel2Caption(const QString &caption) override {
        label2Caption = caption;
        m_log.append(QStringLiteral("Label2.Caption=") + caption);
    }
    void setLabel2Visible(bool visible) override {
        label2Visible = visible;
        m_log.append(QStringLiteral("Label2.Visible=%1").arg(visible));
    }
    void setProgressBarMax(int max) override {
        barMax = max;
        m_log.append(QStringLiteral("ProgressBar1.Max=%1").arg(max));
    }
    void setProgressBarValue(int value) override {
        barValues.append(value);
        if (barValues.size() < 100)
            m_log.append(QStringLiteral("ProgressBar1.Value=%1").arg(value));
        if (onBar)
            onBar(value);
    }
    void setProgressBarVisible(bool visible) override {
        barVisible = visible;
        m_log.append(QStringLiteral("ProgressBar1.Visible=%1").arg(visible));
    }
    void setCmdLoadVisible(bool visible) override {
        cmdLoadVisible = visible;
        m_log.append(QStringLiteral("cmdLoad.Visible=%1").arg(visible));
    }
    void setTimer1Enabled(bool enabled) override {
        enabled ? timer1.start() : timer1.stop();
        m_log.append(QStringLiteral("Timer1.Enabled=%1").arg(enabled));
    }

    ScriptedDialogs script;
    std::function<void(int)> onBox;
    std::function<void(int)> onBar;
    QTimer timer1;
    QString label2Caption;
    bool label2Visible = false;
    bool barVisible = false;
    bool cmdLoadVisible = false;
    int barMax = -1;
    QList<int> barValues;

private:
    QStringList &m_log;
};

// Everything one download needs, wired as the window wires it, over a fake line (a UART at a set
// rate) or, with `pty`, the real serial port. The paced waits are recorded and cut short unless
// `realWaits`; `duringWait` acts as a wait begins.
struct Rig {
    explicit Rig(double rate = FakeLine::Instant) : Rig(new FakeLine(rate)) {}
    explicit Rig(FakeLine *fake)
        : map(QStringLiteral("1=/fake/com1,3=/fake/com3")), host(log),
          comm(std::unique_ptr<SerialLine>(fake)), line(fake), download(host, comm, replies) {
        fake->onOpen = [this](const QString &, const LineSettings &) {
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
            if (!reply.isEmpty() && onTheWire.endsWith(VFrame)) {
                const QByteArray answer = reply;
                QTimer::singleShot(0, line, [this, answer] { line->receive(answer); });
            }
        };
        wire();
    }
    // The real serial port on COM1; the caller maps it.
    explicit Rig(std::nullptr_t)
        : map(qEnvironmentVariable("CORVANE_PORT_MAP")), host(log), comm(), line(nullptr),
          download(host, comm, replies) {
        wire();
    }

    void wire() {
        QObject::connect(&comm, &MSComm::OnComm, &comm, [this] { MSComm1_OnComm(comm, replies); });
        QObject::connect(&host.timer1, &QTimer::timeout, &host.timer1, [this] { download.Timer1_Timer(); });
        download.setWaitPlan([this](int step, qint32 ms) {
            waits.append({step, ms});
            log.append(QStringLiteral("wait %1").arg(ms));
            if (duringWait)
                duringWait(step);
            return realWaits ? ms : 1;
        });
        host.onBox = [this](int) { boxSteps.append(download.currentStep()); };
    }

    // Runs the steps up to the verdict timer (or until the download ends), as the window's click did
    // before it returned.
    bool start(qint16 port, int timeoutMs = 30000) {
        download.DownloadHexFile(port);
        return eventually([this] { return download.currentStep() == 0; }, timeoutMs);
    }
    bool untilFinished(int timeoutMs = 30000) {
        return eventually([this] { return !download.isRunning(); }, timeoutMs);
    }

    PortMapGuard map;
    QStringList log;
    RecordingHost host;
    MSComm comm;
    FakeLine *line;
    ReplyState replies;
    HexDownload download;
    QByteArray sent;
    QByteArray onTheWire;
    QByteArray reply;
    bool logOutput = true;
    bool realWaits = false;
    QList<std::pair<int, int>> waits;
    QList<int> boxSteps;
    std::function<void(int)> duringWait;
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
    void fileCheck_data();
    void fileCheck();
    void fileDeletedAfterItWasChosen();
    void serialFailureRetriesTheSameStep_data();
    void serialFailureRetriesTheSameStep();
    void failureAfterThePortOpenedIsNoFileExit();
    void portThatDoesNotOpenIsNoFileExit();
    void mostLinesDownload();
    void fileChangedAfterTheCheckFailsInThePasses_data();
    void fileChangedAfterTheCheckFailsInThePasses();
    void lineEnds_data();
    void lineEnds();
    void verdict_data();
    void verdict();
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
    rig.host.script.files = {writeFile(QStringLiteral("one.hex"), "AB\r\n")};
    rig.host.script.answers = {Dialogs::vbYes}; // send it though it is no Intel HEX
    rig.reply = "\x02V1.0\x04";
    QVERIFY(rig.start(3));

    QCOMPARE(rig.host.script.openRequests.size(), 1);
    QCOMPARE(rig.host.script.openRequests[0].fileName, QStringLiteral("*.hex"));
    QCOMPARE(rig.host.script.openRequests[0].title, QStringLiteral("Browse for file to download..."));
    QTRY_COMPARE(rig.host.script.boxes.size(), 2);
    QVERIFY(!rig.download.isRunning());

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
    QCOMPARE(rig.waits, (QList<std::pair<int, int>>{{16, 500}, {18, 2000}, {38, 5000}}));
    QCOMPARE(rig.host.script.boxes[1].text, Successful);
    QCOMPARE(rig.host.script.boxes[1].icon, Dialogs::Information);
    QCOMPARE(rig.host.script.boxes[1].buttons, Dialogs::OkOnly);
}

void TestHexDownload::cancelInFileDialog() {
    Rig rig;
    rig.download.DownloadHexFile(1);

    // Nothing to wait for: the download is over when the call returns.
    QVERIFY(!rig.download.isRunning());
    QCOMPARE(rig.host.script.openRequests.size(), 1);
    QCOMPARE(rig.host.script.boxes.size(), 1);
    const ScriptedDialogs::Box &box = rig.host.script.boxes[0];
    QCOMPARE(box.text, NoFile);
    QCOMPARE(box.caption, QStringLiteral("File Download"));
    QCOMPARE(box.icon, Dialogs::Warning);
    QCOMPARE(box.buttons, Dialogs::OkOnly);
    QCOMPARE(rig.boxSteps, QList<int>{4});
    QCOMPARE(rig.line->opens(), 0);
    QVERIFY(rig.sent.isEmpty());
    QVERIFY(rig.waits.isEmpty());
    QVERIFY(!rig.log.contains(QStringLiteral("Label2.Visible=1")));
    QVERIFY(!rig.log.contains(QStringLiteral("ProgressBar1.Visible=1")));
    QVERIFY(rig.host.cmdLoadVisible);
    QVERIFY(!rig.host.timer1.isActive());
    QCOMPARE(rig.download.currentStep(), 0);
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
    rig.host.script.files = {path};
    rig.host.script.answers = {Dialogs::vbRetry, Dialogs::vbCancel};
    rig.download.DownloadHexFile(1);
    QVERIFY(rig.untilFinished());

    // The read-error box as the passes would show it, Retry looks again, Cancel sends nothing.
    QCOMPARE(rig.host.script.boxes.size(), 3);
    for (int i = 0; i < 2; ++i) {
        const ScriptedDialogs::Box &box = rig.host.script.boxes[i];
        QCOMPARE(box.text, readErrorText(path, description, number));
        QCOMPARE(box.caption, QStringLiteral("ERROR"));
        QCOMPARE(box.icon, Dialogs::Warning);
        QCOMPARE(box.buttons, Dialogs::RetryCancel);
    }
    QCOMPARE(rig.host.script.boxes[2].text, NoFile);
    QCOMPARE(rig.line->opens(), 0);
    QVERIFY(rig.sent.isEmpty());
    QVERIFY(!rig.log.contains(QStringLiteral("Label2.Visible=1")));
    QVERIFY(rig.host.cmdLoadVisible);
    QVERIFY(!rig.host.timer1.isActive());
    QCOMPARE(rig.download.currentStep(), 0);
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
    rig.host.script.files = {path};
    rig.host.script.answers = {answer};
    rig.download.DownloadHexFile(1);
    QVERIFY(rig.untilFinished());

    const ScriptedDialogs::Box &box = rig.host.script.boxes[0];
    QCOMPARE(box.caption, QStringLiteral("File Check"));
    QCOMPARE(box.icon, Dialogs::Warning);
    QCOMPARE(box.buttons, Dialogs::YesNoDefaultNo);
    const QString head = path + QStringLiteral(" is not a valid Intel HEX file.\r\n\r\n") + problem;
    QVERIFY2(box.text.startsWith(head), qPrintable(box.text));
    QVERIFY2(box.text.endsWith(QStringLiteral(".\r\n\r\nSend it to the machine anyway?")),
             qPrintable(box.text));
    QCOMPARE(rig.boxSteps.first(), 106);
    if (answer == Dialogs::vbNo) {
        QCOMPARE(rig.host.script.boxes.size(), 2);
        QCOMPARE(rig.host.script.boxes[1].text, NoFile);
        QCOMPARE(rig.line->opens(), 0);
        QVERIFY(rig.sent.isEmpty());
    } else {
        QCOMPARE(rig.host.script.boxes.last().caption, QStringLiteral("Upload Error"));
        COMPARE_BYTES(rig.sent, PFrame + withoutLineEnds(content) + VerifyFrames);
    }
    QVERIFY(rig.host.cmdLoadVisible);
}

void TestHexDownload::fileDeletedAfterItWasChosen() {
    Rig rig;
    const QByteArray content = HexGen::file(3);
    const QString path = writeFile(QStringLiteral("gone.hex"), content);
    rig.host.script.files = {path};
    rig.host.script.answers = {Dialogs::vbRetry};
    rig.duringWait = [&](int step) {
        if (step == 18)
            QFile::remove(path);
    };
    rig.host.onBox = [&](int) {
        rig.boxSteps.append(rig.download.currentStep());
        writeFile(QStringLiteral("gone.hex"), content);
    };
    QVERIFY(rig.start(1));

    QCOMPARE(rig.host.script.boxes.size(), 1);
    const ScriptedDialogs::Box &box = rig.host.script.boxes[0];
    QCOMPARE(box.text, readErrorText(path, QStringLiteral("File not found"), 53));
    QCOMPARE(box.caption, QStringLiteral("ERROR"));
    QCOMPARE(box.icon, Dialogs::Warning);
    QCOMPARE(box.buttons, Dialogs::RetryCancel);
    QCOMPARE(rig.boxSteps, QList<int>{20});
    COMPARE_BYTES(rig.sent, PFrame + withoutLineEnds(content) + VerifyFrames);
    QCOMPARE(rig.host.barValues, upTo(4));
    QVERIFY(rig.host.timer1.isActive());
}

void TestHexDownload::serialFailureRetriesTheSameStep_data() {
    QTest::addColumn<qsizetype>("failAt"); // index of the byte in the whole stream
    QTest::addColumn<qsizetype>("resendFrom");
    QTest::addColumn<int>("step");

    const qsizetype file = withoutLineEnds(HexGen::file(4)).size();
    const qsizetype lineLength = 43; // 16-byte records
    QTest::newRow("first character of the file") << qsizetype(4) << qsizetype(4) << 33;
    QTest::newRow("middle of the second line")
        << qsizetype(4 + lineLength + 7) << qsizetype(4 + lineLength + 7) << 33;
    QTest::newRow("first character of a line")
        << qsizetype(4 + 2 * lineLength) << qsizetype(4 + 2 * lineLength) << 33;
    QTest::newRow("last character of the file") << 4 + file - 1 << 4 + file - 1 << 33;
    // A frame goes out again whole, after what the failed attempt already put on the line.
    QTest::newRow("STX of the + frame") << 4 + file << 4 + file << 40;
    QTest::newRow("value of the B frame") << 4 + file + 4 + 2 << 4 + file + 4 << 41;
    QTest::newRow("EOT of the V frame") << 4 + file + 8 + 3 << 4 + file + 8 << 42;
}

void TestHexDownload::serialFailureRetriesTheSameStep() {
    QFETCH(qsizetype, failAt);
    QFETCH(qsizetype, resendFrom);
    QFETCH(int, step);

    Rig rig;
    rig.logOutput = false;
    const QByteArray content = HexGen::file(4);
    const QString path = writeFile(QStringLiteral("serial.hex"), content);
    const QByteArray stream = PFrame + withoutLineEnds(content) + VerifyFrames;
    rig.host.script.files = {path};
    rig.host.script.answers = {Dialogs::vbRetry};
    rig.line->failAtByte = failAt;
    int barAtFailure = -2;
    rig.host.onBox = [&](int) {
        rig.boxSteps.append(rig.download.currentStep());
        barAtFailure = rig.host.barValues.constLast();
    };
    QVERIFY(rig.start(1));

    QCOMPARE(rig.boxSteps, QList<int>{step});
    const QString text = rig.host.script.boxes[0].text;
    QVERIFY2(text.startsWith(QStringLiteral("There was an error reading ") + path +
                             QStringLiteral(".\r\n\r\nPlease refer to the following description: ")),
             qPrintable(text));
    QVERIFY2(text.contains(QLatin1String("COM1 (/fake/com1) failed")), qPrintable(text));
    QVERIFY2(text.endsWith(QLatin1String(" Error number is: 8020")), qPrintable(text));
    QCOMPARE(rig.host.script.boxes[0].caption, QStringLiteral("ERROR"));
    // Retry opened the same device again, and the stream went on from the character that failed.
    QCOMPARE(rig.line->opens(), 2);
    COMPARE_BYTES(rig.sent, stream.left(failAt) + stream.mid(resendFrom));
    // One Value per line: the retry moved nothing.
    QCOMPARE(rig.host.barValues, upTo(5));
    if (step == 33)
        QCOMPARE(barAtFailure, int((failAt - 4) / 43 + 1));
    QVERIFY(rig.host.timer1.isActive());
    QVERIFY(rig.comm.PortOpen());
}

void TestHexDownload::failureAfterThePortOpenedIsNoFileExit() {
    Rig rig;
    rig.host.script.files = {writeFile(QStringLiteral("p.hex"), HexGen::file(2))};
    rig.line->failAtByte = 1; // inside the "P" frame
    rig.download.DownloadHexFile(1);
    QVERIFY(rig.untilFinished());

    QCOMPARE(rig.boxSteps, QList<int>{17});
    QCOMPARE(rig.host.script.boxes[0].text, NoFile);
    QCOMPARE(rig.host.script.boxes[0].caption, QStringLiteral("File Download"));
    QCOMPARE(rig.line->opens(), 1);
    QVERIFY(!rig.comm.PortOpen());
    QVERIFY(!rig.host.label2Visible);
    QVERIFY(!rig.host.barVisible);
    QVERIFY(rig.host.cmdLoadVisible);
    COMPARE_BYTES(rig.sent, QByteArray("\x02"));
    QCOMPARE(rig.waits, (QList<std::pair<int, int>>{{16, 500}}));
}

void TestHexDownload::portThatDoesNotOpenIsNoFileExit() {
    MappedPty line;
    PtyPair &pty = line.pty;
    QVERIFY(pty.isValid());
    InstrumentReader instrument(pty.masterFd());
    Rig rig(nullptr);
    rig.host.script.files = {writeFile(QStringLiteral("port.hex"), HexGen::file(2))};
    rig.download.DownloadHexFile(9); // not mapped
    QVERIFY(!rig.download.isRunning());

    QCOMPARE(rig.boxSteps, QList<int>{15});
    QCOMPARE(rig.host.script.boxes[0].text, NoFile);
    QVERIFY(!rig.comm.PortOpen());
    QVERIFY(!rig.host.label2Visible);
    QVERIFY(!rig.host.barVisible);
    QVERIFY(rig.host.cmdLoadVisible);
    QVERIFY(rig.waits.isEmpty());

    // The next download on a good port is not told the port is already open.
    rig.host.script.files = {writeFile(QStringLiteral("port.hex"), HexGen::file(2))};
    QVERIFY(rig.start(1));
    QCOMPARE(rig.host.script.boxes.size(), 1);
    QVERIFY(rig.comm.PortOpen());
    QVERIFY(rig.host.timer1.isActive());
    rig.comm.setPortOpen(false);
}

void TestHexDownload::mostLinesDownload() {
    Rig rig;
    rig.logOutput = false;
    const QByteArray content = HexGen::file(32766, 1); // and the end-of-file record: 32,767 lines
    rig.host.script.files = {writeFile(QStringLiteral("most.hex"), content)};
    // The window keeps its turns while the steps run through a large file.
    QElapsedTimer turns;
    qint64 longestTurnMs = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longestTurnMs = qMax(longestTurnMs, turns.restart()); });
    turns.start();
    ticker.start(5);
    QVERIFY(rig.start(1, 120000));
    ticker.stop();

    QVERIFY(rig.host.script.boxes.isEmpty());
    QCOMPARE(rig.host.barMax, 32767);
    QCOMPARE(rig.host.barValues.size(), 32768);
    QCOMPARE(rig.host.barValues.constLast(), 32767);
    COMPARE_BYTES(rig.sent, PFrame + withoutLineEnds(content) + VerifyFrames);
    QVERIFY2(longestTurnMs < 250, qPrintable(QString::number(longestTurnMs)));
}

void TestHexDownload::fileChangedAfterTheCheckFailsInThePasses_data() {
    QTest::addColumn<QByteArray>("replacement"); // written over the file while the "P" frame settles
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("sentOfFile"); // -1: the counting pass failed, the bar was never sized

    const QByteArray before = ":10000000AA\r\n:10001000BB\r\n";
    // The reader gives up on the line as soon as it is too long.
    QTest::newRow("a line of 32,768 characters") << before + QByteArray(32768, 'F') + "\r\n" << 21 << -1;
    QTest::newRow("32,768 lines") << QByteArray(32768, 'A').replace("A", ":\r\n") << 22 << -1;
    // Every character goes out, then the character index passes 32,767.
    QTest::newRow("a line of 32,767 characters") << before + QByteArray(32767, 'F') + "\r\n:00000001FF\r\n"
                                                 << 34 << int(withoutLineEnds(before).size() + 32767);
}

void TestHexDownload::fileChangedAfterTheCheckFailsInThePasses() {
    QFETCH(QByteArray, replacement);
    QFETCH(int, step);
    QFETCH(int, sentOfFile);

    Rig rig;
    rig.logOutput = false;
    const QString path = writeFile(QStringLiteral("changed.hex"), HexGen::file(2));
    rig.host.script.files = {path};
    rig.host.script.answers = {Dialogs::vbRetry, Dialogs::vbCancel};
    rig.duringWait = [&](int waitStep) {
        if (waitStep == 18)
            writeFile(QStringLiteral("changed.hex"), replacement);
    };
    rig.download.DownloadHexFile(1);
    QVERIFY(rig.untilFinished());

    // Retry repeats the same computation, which fails again; only Cancel leaves it.
    QCOMPARE(rig.boxSteps, (QList<int>{step, step}));
    QCOMPARE(rig.host.script.boxes[0].text, readErrorText(path, QStringLiteral("Overflow"), 6));
    if (sentOfFile < 0) {
        QCOMPARE(rig.host.barMax, -1);
        COMPARE_BYTES(rig.sent, PFrame);
    } else {
        COMPARE_BYTES(rig.sent, PFrame + withoutLineEnds(replacement).left(sentOfFile));
    }
    QVERIFY(!rig.comm.PortOpen());
    QVERIFY(rig.host.cmdLoadVisible);
    QVERIFY(!rig.host.barVisible);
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
    rig.host.script.files = {writeFile(QStringLiteral("ends.hex"), content)};
    // Some rows are no Intel HEX: send them anyway.
    rig.host.onBox = [&](int index) {
        if (rig.host.script.boxes[index].caption == QLatin1String("File Check"))
            rig.host.script.answers = {Dialogs::vbYes};
    };
    QVERIFY(rig.start(1));

    for (const ScriptedDialogs::Box &box : std::as_const(rig.host.script.boxes))
        QCOMPARE(box.caption, QStringLiteral("File Check"));
    COMPARE_BYTES(rig.sent, PFrame + onTheLine + VerifyFrames);
    QCOMPARE(rig.host.barMax, lines);
    QCOMPARE(rig.host.barValues, upTo(lines));
}

void TestHexDownload::verdict_data() {
    QTest::addColumn<QByteArray>(
        "duringSettling");                  // received in the 5000 ms wait, before the flag is cleared
    QTest::addColumn<QByteArray>("afterV"); // received after the "V" frame
    QTest::addColumn<bool>("accepted");

    QTest::newRow("accept") << QByteArray() << QByteArray("\x02V1.0\x04") << true;
    QTest::newRow("reject") << QByteArray()
                            << QByteArray("\x02"
                                          "E1\x04")
                            << false;
    QTest::newRow("no reply") << QByteArray() << QByteArray() << false;
    QTest::newRow("V before the flag is cleared") << QByteArray("\x02V1.0\x04") << QByteArray() << false;
    QTest::newRow("V before, V after") << QByteArray("\x02V1.0\x04") << QByteArray("\x02V1.0\x04") << true;
    QTest::newRow("V, then not V") << QByteArray()
                                   << QByteArray("\x02V1.0\x04\x02"
                                                 "E\x04")
                                   << false;
    QTest::newRow("not V, then V") << QByteArray()
                                   << QByteArray("\x02"
                                                 "E\x04\x02V\x04")
                                   << true;
    QTest::newRow("V frame left open") << QByteArray() << QByteArray("\x02V1.0") << false;
    // An earlier reply is forgotten when the verification starts, not only its verdict.
    QTest::newRow("V before, a stray EOT after") << QByteArray("\x02V1.0\x04") << QByteArray("\x04") << false;
    QTest::newRow("V begun before, ended after") << QByteArray("\x02V1.0") << QByteArray("\x04") << false;
    // A line that sends the frames straight back (a loopback plug, no instrument) has not answered.
    QTest::newRow("only the frames echoed") << QByteArray() << VerifyFrames << false;
    QTest::newRow("echoed frames, then a reply") << QByteArray() << VerifyFrames + "\x02V1.0\x04" << true;
    QTest::newRow("echoed frames, then a refusal") << QByteArray()
                                                   << VerifyFrames + "\x02"
                                                                     "E1\x04"
                                                   << false;
}

void TestHexDownload::verdict() {
    QFETCH(QByteArray, duringSettling);
    QFETCH(QByteArray, afterV);
    QFETCH(bool, accepted);

    Rig rig;
    rig.host.script.files = {writeFile(QStringLiteral("verdict.hex"), HexGen::file(2))};
    rig.reply = afterV;
    rig.duringWait = [&](int step) {
        if (step == 38 && !duringSettling.isEmpty())
            rig.line->receive(duringSettling);
    };
    bool acceptedWhileSettling = false;
    connect(&rig.comm, &MSComm::OnComm, this,
            [&] { acceptedWhileSettling |= rig.download.currentStep() == 38 && rig.replies.UploadAccepted; });
    bool openWhileBoxShown = false;
    rig.host.onBox = [&](int) { openWhileBoxShown = rig.comm.PortOpen(); };
    QElapsedTimer clock;
    clock.start();
    QVERIFY(rig.start(1));
    QVERIFY(rig.comm.PortOpen());
    QVERIFY(rig.host.timer1.isActive());
    QVERIFY(!rig.host.cmdLoadVisible);
    QVERIFY(rig.download.isRunning());
    // A whole reply was handled, and still did not count.
    QCOMPARE(acceptedWhileSettling, duringSettling.endsWith('\x04'));

    QTRY_COMPARE(rig.host.script.boxes.size(), 1);
    QVERIFY2(clock.elapsed() >= 200, qPrintable(QString::number(clock.elapsed())));
    const ScriptedDialogs::Box &box = rig.host.script.boxes[0];
    QCOMPARE(box.text, accepted ? Successful : Unsuccessful);
    QCOMPARE(box.caption, accepted ? QStringLiteral("Upload Complete") : QStringLiteral("Upload Error"));
    QCOMPARE(box.icon, accepted ? Dialogs::Information : Dialogs::Error);
    QCOMPARE(box.buttons, Dialogs::OkOnly);
    QVERIFY(openWhileBoxShown);
    QVERIFY(!rig.comm.PortOpen());
    QVERIFY(rig.host.cmdLoadVisible);
    QVERIFY(!rig.host.timer1.isActive());
    QVERIFY(!rig.download.isRunning());

    // Once only, and a late reply changes nothing.
    rig.line->receive("\x02V\x04");
    QTest::qWait(250);
    QCOMPARE(rig.host.script.boxes.size(), 1);
}

void TestHexDownload::secondDownloadWhileOneRunsIsRefused() {
    Rig rig(FakeLine::SettingsSpeed);
    rig.logOutput = false;
    const QByteArray content = HexGen::file(10);
    rig.host.script.files = {writeFile(QStringLiteral("first.hex"), content),
                             writeFile(QStringLiteral("second.hex"), HexGen::file(1))};
    rig.download.DownloadHexFile(1);
    QVERIFY(rig.download.isRunning());
    rig.download.DownloadHexFile(3);
    QCOMPARE(rig.host.script.openRequests.size(), 1);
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
    rig.host.script.files = {writeFile(QStringLiteral("paced.hex"), content)};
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
    rig.host.script.files = {writeFile(QStringLiteral("box.hex"), content)};
    rig.host.onBar = [](int value) {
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
    rig.download.setWaitPlan([&](int, qint32 ms) {
        planned << ms / 10;
        return ms / 10; // 50, 200 and 500 ms
    });
    const QByteArray file = withoutLineEnds(HexGen::file(30));
    rig.host.script.files = {writeFile(QStringLiteral("waits.hex"), HexGen::file(30))};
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
    rig.comm.setWriteTimeout(300);
    const QByteArray content = HexGen::file(30);
    const QByteArray stream = PFrame + withoutLineEnds(content) + VerifyFrames;
    rig.host.script.files = {writeFile(QStringLiteral("stall.hex"), content)};
    rig.host.script.answers = {Dialogs::vbRetry};
    // The far end holds the line once the stream is under way.
    rig.host.onBar = [&](int value) {
        if (value == 3)
            fake->setStalled(true);
    };
    rig.host.onBox = [&](int) {
        rig.boxSteps.append(rig.download.currentStep());
        fake->setStalled(false);
    };
    QVERIFY(rig.start(1));

    QCOMPARE(rig.boxSteps, QList<int>{33});
    QVERIFY2(rig.host.script.boxes[0].text.endsWith(QStringLiteral(" Error number is: 8021")),
             qPrintable(rig.host.script.boxes[0].text));
    QVERIFY(rig.untilFinished());
    COMPARE_BYTES(rig.line->wire(), stream);
    QCOMPARE(rig.host.barValues, upTo(31));
}

void TestHexDownload::realTimeDownloadOnPty() {
    MappedPty line;
    PtyPair &pty = line.pty;
    QVERIFY(pty.isValid());
    const QByteArray content = HexGen::file(20);
    const QByteArray file = withoutLineEnds(content);
    InstrumentReader instrument(pty.masterFd(), InstrumentReader::Fast,
                                InstrumentReader::replyToV("\x02V1.0\x04"));

    Rig rig(nullptr);
    rig.realWaits = true;
    qint64 verdictArmedAt = -1;
    rig.host.script.files = {writeFile(QStringLiteral("real.hex"), content)};
    const qint64 start = instrument.nowMs();
    QVERIFY(rig.start(1));
    verdictArmedAt = instrument.nowMs();
    QTRY_COMPARE_WITH_TIMEOUT(rig.host.script.boxes.size(), 1, 2000);

    const QByteArray stream = PFrame + file + VerifyFrames;
    QVERIFY(instrument.waitFor(stream.size(), 1000));
    COMPARE_BYTES(instrument.received(), stream);
    QCOMPARE(rig.host.script.boxes[0].caption, QStringLiteral("Upload Complete"));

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
    QVERIFY(!rig.comm.PortOpen());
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
    rig.host.script.files = {writeFile(QStringLiteral("slow.hex"), content)};
    QList<qint64> ticks;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    connect(&ticker, &QTimer::timeout, this, [&] {
        const int step = rig.download.currentStep();
        if (step >= 28 && step <= 35)
            ticks.append(instrument.nowMs());
    });
    ticker.start(20);
    const qint64 start = instrument.nowMs();
    QVERIFY(rig.start(1));
    const qint64 end = instrument.nowMs();
    ticker.stop();

    QVERIFY(rig.host.script.boxes.isEmpty());
    QVERIFY(instrument.waitFor(stream.size(), 5000));
    COMPARE_BYTES(instrument.received(), stream);
    QCOMPARE(rig.host.barValues, upTo(46));

    const auto [largest, at] = largestGap(ticks, 0, ticks.size());
    Q_UNUSED(at);
    qInfo("download %lld ms, %lld ticks during the stream, largest gap %lld ms, the pty held %lld at most",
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
                                InstrumentReader::replyToV("\x02V1.0\x04"));

    // Noise without frame characters, as fast as the pty takes it, for as long as the file streams.
    std::atomic<bool> flooding = true;
    std::atomic<qint64> flooded = 0;
    std::thread noise([&] {
        const QByteArray chunk(64 * 1024, 'x');
        while (flooding) {
            const ssize_t n = ::write(pty.masterFd(), chunk.constData(), size_t(chunk.size()));
            if (n > 0)
                flooded += n;
            else
                ::usleep(200);
        }
    });

    Rig rig(nullptr);
    rig.host.script.files = {writeFile(QStringLiteral("flood.hex"), content)};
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
    qint64 lastTick = instrument.nowMs();
    qint64 longestWithoutTurn = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&] {
        const qint64 now = instrument.nowMs();
        longestWithoutTurn = qMax(longestWithoutTurn, now - lastTick);
        lastTick = now;
        rssMost = qMax(rssMost, rssKb());
        if (rig.download.currentStep() >= 36)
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
    QVERIFY2(flooded > 1024 * 1024, qPrintable(QString::number(flooded)));
    COMPARE_BYTES(instrument.received(), stream);
    QCOMPARE(rig.host.script.boxes.constLast().caption, QStringLiteral("Upload Complete"));
#ifndef __SANITIZE_ADDRESS__
    // (AddressSanitizer holds freed memory back on purpose, so there the figure says nothing.)
    QVERIFY2(rssMost - rssBefore < 100 * 1024, qPrintable(QString::number(rssMost - rssBefore)));
#endif
    QVERIFY2(longestWithoutTurn < 250, qPrintable(QString::number(longestWithoutTurn)));
    QVERIFY(rig.replies.ReplyBuffer.size() <= ReplyState::MaxReplyLength);
}

QTEST_MAIN(TestHexDownload)
#include "tst_hexdownload.moc"
