#include "commandframes.h"
#include "delayms.h"
#include "downloadhost.h"
#include "failure.h"
#include "hexdownload.h"
#include "hexgen.h"
#include "linechecks.h"
#include "mscomm.h"
#include "ptypair.h"
#include "scripteddialogs.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <fcntl.h>
#include <poll.h>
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

// How many bytes a pseudo-terminal takes from the program before a write would block, nobody reading.
// Written a byte at a time as the control writes them: the kernel's figure depends on the write sizes.
qsizetype ptyCapacity() {
    PtyPair pty;
    const int fd = ::open(pty.slavePath().toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    qsizetype taken = 0;
    while (::write(fd, "x", 1) == 1)
        ++taken;
    ::close(fd);
    return taken;
}

// Records of 16 bytes (43 characters) enough to run `bytesPastTheBuffers` beyond what the pty and
// the output queue hold.
int recordsToFillTheLine(qsizetype bytesPastTheBuffers) {
    const qsizetype capacity = ptyCapacity();
    return capacity < 0 ? -1 : int((capacity + MSComm::OutBufferSize + bytesPastTheBuffers) / 43 + 1);
}

QList<int> upTo(int n) {
    QList<int> values;
    for (int i = 0; i <= n; ++i)
        values.append(i);
    return values;
}

// The window as the download sees it: records what it is told to show.
class RecordingHost : public DownloadHost {
public:
    explicit RecordingHost(QStringList &log) : m_log(log) {
        timer1.setInterval(200);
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

// A serial control with no device: records every byte, fails once at a chosen byte, and plays the
// instrument's reply as soon as the "V" frame is out.
class FakeComm : public MSComm {
public:
    explicit FakeComm(QStringList &log) : m_log(log) {}

    void setCommPort(qint16 port) override {
        MSComm::setCommPort(port);
        m_log.append(QStringLiteral("CommPort=%1").arg(port));
    }
    void setSettings(const QString &settings) override {
        MSComm::setSettings(settings);
        m_log.append(QStringLiteral("Settings=") + settings);
    }
    void setHandshaking(qint32 handshaking) override {
        MSComm::setHandshaking(handshaking);
        m_log.append(QStringLiteral("Handshaking=%1").arg(handshaking));
    }
    void setInputLen(qint16 len) override {
        MSComm::setInputLen(len);
        m_log.append(QStringLiteral("InputLen=%1").arg(len));
    }
    void setPortOpen(bool open) override {
        if (open && m_isOpen)
            throw Failure(Failure::PortAlreadyOpen, QStringLiteral("Port already open"));
        if (open)
            ++opens;
        m_isOpen = open;
        m_log.append(QStringLiteral("PortOpen=%1").arg(open));
    }
    bool PortOpen() const override { return m_isOpen; }
    void setOutput(const QString &text) override {
        if (!m_isOpen)
            throw Failure(Failure::PortNotOpen, QStringLiteral("Operation valid only when the port is open"));
        if (logOutput)
            m_log.append(QStringLiteral("Output=") + shown(text.toLatin1()));
        for (const QChar c : text) {
            if (sent.size() == failAt) {
                failAt = -1;
                throw Failure(Failure::DeviceError, QStringLiteral("The serial line failed."));
            }
            sent.append(char(c.unicode()));
            if (!reply.isEmpty() && sent.endsWith(VFrame))
                receiveForTest(reply);
        }
    }
    int OutBufferCount() const override { return 0; }
    void receive(const QByteArray &bytes) { receiveForTest(bytes); }

    QByteArray sent;
    qsizetype failAt = -1;
    QByteArray reply;
    int opens = 0;
    bool logOutput = true;

private:
    QStringList &m_log;
    bool m_isOpen = false;
};

// Everything one download needs, wired as the window wires it. The paced waits are recorded and cut
// short; `duringWait` acts inside them.
template <class Comm> struct Rig {
    Rig() : host(log), comm(log), download(host, comm, replies) {
        QObject::connect(&comm, &MSComm::OnComm, &comm, [this] { MSComm1_OnComm(comm, replies); });
        QObject::connect(&host.timer1, &QTimer::timeout, &host.timer1, [this] { download.Timer1_Timer(); });
        download.setWait([this](qint32 ms) {
            const int step = download.currentStep();
            waits.append({step, ms});
            log.append(QStringLiteral("wait %1").arg(ms));
            if (duringWait)
                duringWait(step);
            DelayMs(0);
        });
        host.onBox = [this](int) { boxSteps.append(download.currentStep()); };
    }

    QStringList log;
    RecordingHost host;
    Comm comm;
    ReplyState replies;
    HexDownload download;
    QList<std::pair<int, int>> waits;
    QList<int> boxSteps;
    std::function<void(int)> duringWait;
};

// The real control; its constructor takes no log.
class RealComm : public MSComm {
public:
    explicit RealComm(QStringList &) {}
};

// The instrument's end of a pseudo-terminal, on a thread of its own: reads at a given rate, notes when
// every byte arrived, and answers the "V" frame.
class InstrumentSide {
public:
    enum : int { Paused = -1, Fast = 0 };

    InstrumentSide(PtyPair &pty, int bytesPerSecond, QByteArray reply = {})
        : m_pty(pty), m_reply(std::move(reply)), m_rate(bytesPerSecond) {
        m_clock.start();
        m_thread = std::thread([this] { run(); });
    }
    ~InstrumentSide() {
        m_stop = true;
        m_thread.join();
    }

    void setRate(int bytesPerSecond) { m_rate = bytesPerSecond; }
    qint64 now() const { return m_clock.elapsed(); }
    QByteArray received() const {
        QMutexLocker lock(&m_mutex);
        return m_received;
    }
    QList<qint64> arrivals() const {
        QMutexLocker lock(&m_mutex);
        return m_arrivals;
    }
    bool waitFor(qsizetype bytes, int timeoutMs) const {
        QElapsedTimer clock;
        clock.start();
        while (received().size() < bytes && clock.elapsed() < timeoutMs)
            QTest::qWait(10);
        return received().size() >= bytes;
    }

private:
    void run() {
        char buf[4096];
        while (!m_stop) {
            const int rate = m_rate;
            if (rate == Paused) {
                ::usleep(5000);
                continue;
            }
            pollfd pfd{m_pty.masterFd(), POLLIN, 0};
            if (::poll(&pfd, 1, 10) <= 0)
                continue;
            const size_t want = rate == Fast ? sizeof buf : size_t(qMax(1, rate / 10));
            const ssize_t n = ::read(m_pty.masterFd(), buf, want);
            if (n > 0) {
                bool answer = false;
                {
                    QMutexLocker lock(&m_mutex);
                    m_received.append(buf, n);
                    m_arrivals.insert(m_arrivals.size(), n, m_clock.elapsed());
                    answer = !m_reply.isEmpty() && m_received.endsWith(VFrame);
                }
                if (answer)
                    m_pty.write(m_reply);
            }
            if (rate > Fast)
                ::usleep(100000);
        }
    }

    PtyPair &m_pty;
    const QByteArray m_reply;
    std::atomic<int> m_rate;
    std::atomic<bool> m_stop = false;
    QElapsedTimer m_clock;
    mutable QMutex m_mutex;
    QByteArray m_received;
    QList<qint64> m_arrivals;
    std::thread m_thread;
};

} // namespace

class TestHexDownload : public QObject {
    Q_OBJECT

private slots:
    void stepsInOrder();
    void cancelInFileDialog();
    void emptyFile();
    void fileDeletedAfterItWasChosen();
    void serialFailureRetriesTheSameStep_data();
    void serialFailureRetriesTheSameStep();
    void failureAfterThePortOpenedIsNoFileExit();
    void portThatDoesNotOpenIsNoFileExit();
    void lineCountOverflowsBeforeAnythingIsSent();
    void mostLinesDownload();
    void longLine_data();
    void longLine();
    void lineEnds_data();
    void lineEnds();
    void verdict_data();
    void verdict();
    void realTimeDownloadOnPty();
    void windowStaysAliveWhileTheLineIsSlow();
    void stalledLineFailsIntoRetry();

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
    Rig<FakeComm> rig;
    rig.host.script.files = {writeFile(QStringLiteral("one.hex"), "AB\r\n")};
    rig.comm.reply = "\x02V1.0\x04";
    rig.download.DownloadHexFile(3);

    QCOMPARE(rig.download.currentStep(), 0);
    QCOMPARE(rig.host.script.openRequests.size(), 1);
    QCOMPARE(rig.host.script.openRequests[0].fileName, QStringLiteral("*.hex"));
    QCOMPARE(rig.host.script.openRequests[0].title, QStringLiteral("Browse for file to download..."));
    QTRY_COMPARE(rig.host.script.boxes.size(), 1);

    const QStringList expected = {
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
    QCOMPARE(rig.host.script.boxes[0].text, Successful);
    QCOMPARE(rig.host.script.boxes[0].icon, Dialogs::Information);
    QCOMPARE(rig.host.script.boxes[0].buttons, Dialogs::OkOnly);
}

void TestHexDownload::cancelInFileDialog() {
    Rig<FakeComm> rig;
    rig.download.DownloadHexFile(1);

    QCOMPARE(rig.host.script.openRequests.size(), 1);
    QCOMPARE(rig.host.script.boxes.size(), 1);
    const ScriptedDialogs::Box &box = rig.host.script.boxes[0];
    QCOMPARE(box.text, NoFile);
    QCOMPARE(box.caption, QStringLiteral("File Download"));
    QCOMPARE(box.icon, Dialogs::Warning);
    QCOMPARE(box.buttons, Dialogs::OkOnly);
    QCOMPARE(rig.boxSteps, QList<int>{4});
    QCOMPARE(rig.comm.opens, 0);
    QVERIFY(rig.comm.sent.isEmpty());
    QVERIFY(rig.waits.isEmpty());
    QVERIFY(!rig.log.contains(QStringLiteral("Label2.Visible=1")));
    QVERIFY(!rig.log.contains(QStringLiteral("ProgressBar1.Visible=1")));
    QVERIFY(rig.host.cmdLoadVisible);
    QVERIFY(!rig.host.timer1.isActive());
    QCOMPARE(rig.download.currentStep(), 0);
}

void TestHexDownload::emptyFile() {
    Rig<FakeComm> rig;
    const QString path = writeFile(QStringLiteral("empty.hex"), {});
    rig.host.script.files = {path};
    rig.host.script.answers = {Dialogs::vbRetry, Dialogs::vbCancel};
    rig.download.DownloadHexFile(1);

    QCOMPARE(rig.host.script.boxes.size(), 2);
    for (const ScriptedDialogs::Box &box : std::as_const(rig.host.script.boxes)) {
        QCOMPARE(box.text, readErrorText(path, QStringLiteral("Input past end of file"), 62));
        QCOMPARE(box.caption, QStringLiteral("ERROR"));
        QCOMPARE(box.icon, Dialogs::Warning);
        QCOMPARE(box.buttons, Dialogs::RetryCancel);
    }
    QCOMPARE(rig.boxSteps, (QList<int>{21, 21}));
    COMPARE_BYTES(rig.comm.sent, PFrame);
    QVERIFY(!rig.comm.PortOpen());
    QVERIFY(!rig.host.label2Visible);
    QVERIFY(!rig.host.barVisible);
    QVERIFY(rig.host.cmdLoadVisible);
    QVERIFY(!rig.host.timer1.isActive());
    QCOMPARE(rig.download.currentStep(), 0);
}

void TestHexDownload::fileDeletedAfterItWasChosen() {
    Rig<FakeComm> rig;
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
    rig.download.DownloadHexFile(1);

    QCOMPARE(rig.host.script.boxes.size(), 1);
    const ScriptedDialogs::Box &box = rig.host.script.boxes[0];
    QCOMPARE(box.text, readErrorText(path, QStringLiteral("File not found"), 53));
    QCOMPARE(box.caption, QStringLiteral("ERROR"));
    QCOMPARE(box.icon, Dialogs::Warning);
    QCOMPARE(box.buttons, Dialogs::RetryCancel);
    QCOMPARE(rig.boxSteps, QList<int>{20});
    COMPARE_BYTES(rig.comm.sent, PFrame + withoutLineEnds(content) + VerifyFrames);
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

    Rig<FakeComm> rig;
    rig.comm.logOutput = false;
    const QByteArray content = HexGen::file(4);
    const QString path = writeFile(QStringLiteral("serial.hex"), content);
    const QByteArray stream = PFrame + withoutLineEnds(content) + VerifyFrames;
    rig.host.script.files = {path};
    rig.host.script.answers = {Dialogs::vbRetry};
    rig.comm.failAt = failAt;
    int barAtFailure = -2;
    rig.host.onBox = [&](int) {
        rig.boxSteps.append(rig.download.currentStep());
        barAtFailure = rig.host.barValues.constLast();
    };
    rig.download.DownloadHexFile(1);

    QCOMPARE(rig.boxSteps, QList<int>{step});
    QCOMPARE(rig.host.script.boxes[0].text,
             readErrorText(path, QStringLiteral("The serial line failed."), 8020));
    QCOMPARE(rig.host.script.boxes[0].caption, QStringLiteral("ERROR"));
    COMPARE_BYTES(rig.comm.sent, stream.left(failAt) + stream.mid(resendFrom));
    // One Value per line: the retry moved nothing.
    QCOMPARE(rig.host.barValues, upTo(5));
    if (step == 33)
        QCOMPARE(barAtFailure, int((failAt - 4) / 43 + 1));
    QVERIFY(rig.host.timer1.isActive());
    QVERIFY(rig.comm.PortOpen());
}

void TestHexDownload::failureAfterThePortOpenedIsNoFileExit() {
    Rig<FakeComm> rig;
    rig.host.script.files = {writeFile(QStringLiteral("p.hex"), HexGen::file(2))};
    rig.comm.failAt = 1; // inside the "P" frame
    rig.download.DownloadHexFile(1);

    QCOMPARE(rig.boxSteps, QList<int>{17});
    QCOMPARE(rig.host.script.boxes[0].text, NoFile);
    QCOMPARE(rig.host.script.boxes[0].caption, QStringLiteral("File Download"));
    QCOMPARE(rig.comm.opens, 1);
    QVERIFY(!rig.comm.PortOpen());
    QVERIFY(!rig.host.label2Visible);
    QVERIFY(!rig.host.barVisible);
    QVERIFY(rig.host.cmdLoadVisible);
    COMPARE_BYTES(rig.comm.sent, QByteArray("\x02"));
    QCOMPARE(rig.waits, (QList<std::pair<int, int>>{{16, 500}}));
}

void TestHexDownload::portThatDoesNotOpenIsNoFileExit() {
    MappedPty line;
    PtyPair &pty = line.pty;
    QVERIFY(pty.isValid());
    Rig<RealComm> rig;
    rig.host.script.files = {writeFile(QStringLiteral("port.hex"), HexGen::file(2))};
    rig.download.DownloadHexFile(9); // not mapped

    QCOMPARE(rig.boxSteps, QList<int>{15});
    QCOMPARE(rig.host.script.boxes[0].text, NoFile);
    QVERIFY(!rig.comm.PortOpen());
    QVERIFY(!rig.host.label2Visible);
    QVERIFY(!rig.host.barVisible);
    QVERIFY(rig.host.cmdLoadVisible);
    QVERIFY(rig.waits.isEmpty());

    // The next download on a good port is not told the port is already open.
    rig.host.script.files = {writeFile(QStringLiteral("port.hex"), HexGen::file(2))};
    rig.download.DownloadHexFile(1);
    QCOMPARE(rig.host.script.boxes.size(), 1);
    QVERIFY(rig.comm.PortOpen());
    QVERIFY(rig.host.timer1.isActive());
    rig.comm.setPortOpen(false);
}

void TestHexDownload::lineCountOverflowsBeforeAnythingIsSent() {
    Rig<FakeComm> rig;
    rig.comm.logOutput = false;
    const QString path = writeFile(QStringLiteral("many.hex"), QByteArray(32768, 'A').replace("A", ":\r\n"));
    rig.host.script.files = {path};
    rig.host.script.answers = {Dialogs::vbRetry, Dialogs::vbCancel};
    rig.download.DownloadHexFile(1);

    QCOMPARE(rig.boxSteps, (QList<int>{22, 22}));
    QCOMPARE(rig.host.script.boxes[0].text, readErrorText(path, QStringLiteral("Overflow"), 6));
    COMPARE_BYTES(rig.comm.sent, PFrame);
    QCOMPARE(rig.host.barMax, -1);
    QVERIFY(!rig.comm.PortOpen());
    QVERIFY(rig.host.cmdLoadVisible);
    QVERIFY(!rig.host.barVisible);
}

void TestHexDownload::mostLinesDownload() {
    Rig<FakeComm> rig;
    rig.comm.logOutput = false;
    const QByteArray content = HexGen::file(32766, 1); // and the end-of-file record: 32,767 lines
    rig.host.script.files = {writeFile(QStringLiteral("most.hex"), content)};
    rig.download.DownloadHexFile(1);

    QVERIFY(rig.host.script.boxes.isEmpty());
    QCOMPARE(rig.host.barMax, 32767);
    QCOMPARE(rig.host.barValues.size(), 32768);
    QCOMPARE(rig.host.barValues.constLast(), 32767);
    COMPARE_BYTES(rig.comm.sent, PFrame + withoutLineEnds(content) + VerifyFrames);
}

void TestHexDownload::longLine_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("sentOfLongLine");
    // Longer than any line may be: the counting pass fails on it, before anything of the file goes out.
    QTest::newRow("32,768 characters") << 32768 << 21 << -1;
    // Every character goes out, then the character index passes 32,767.
    QTest::newRow("32,767 characters") << 32767 << 34 << 32767;
}

void TestHexDownload::longLine() {
    QFETCH(int, length);
    QFETCH(int, step);
    QFETCH(int, sentOfLongLine);

    Rig<FakeComm> rig;
    rig.comm.logOutput = false;
    const QByteArray before = ":10000000AA\r\n:10001000BB\r\n";
    const QByteArray longLine(length, 'F');
    const QString path = writeFile(QStringLiteral("long.hex"), before + longLine + "\r\n:00000001FF\r\n");
    rig.host.script.files = {path};
    rig.download.DownloadHexFile(1);

    QCOMPARE(rig.boxSteps, QList<int>{step});
    QCOMPARE(rig.host.script.boxes[0].text, readErrorText(path, QStringLiteral("Overflow"), 6));
    const bool counted = sentOfLongLine >= 0;
    QCOMPARE(rig.host.barMax, counted ? 4 : -1);
    COMPARE_BYTES(rig.comm.sent,
                  counted ? PFrame + withoutLineEnds(before) + longLine.left(sentOfLongLine) : PFrame);
    QVERIFY(!rig.comm.PortOpen());
    QVERIFY(rig.host.cmdLoadVisible);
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

    Rig<FakeComm> rig;
    rig.comm.logOutput = false;
    rig.host.script.files = {writeFile(QStringLiteral("ends.hex"), content)};
    rig.download.DownloadHexFile(1);

    QVERIFY(rig.host.script.boxes.isEmpty());
    COMPARE_BYTES(rig.comm.sent, PFrame + onTheLine + VerifyFrames);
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
}

void TestHexDownload::verdict() {
    QFETCH(QByteArray, duringSettling);
    QFETCH(QByteArray, afterV);
    QFETCH(bool, accepted);

    Rig<FakeComm> rig;
    rig.host.script.files = {writeFile(QStringLiteral("verdict.hex"), HexGen::file(2))};
    rig.comm.reply = afterV;
    bool acceptedBeforeClearing = false;
    rig.duringWait = [&](int step) {
        if (step == 38 && !duringSettling.isEmpty()) {
            rig.comm.receive(duringSettling);
            DelayMs(0);
            acceptedBeforeClearing = rig.replies.UploadAccepted;
        }
    };
    bool openWhileBoxShown = false;
    rig.host.onBox = [&](int) { openWhileBoxShown = rig.comm.PortOpen(); };
    QElapsedTimer clock;
    clock.start();
    rig.download.DownloadHexFile(1);
    QVERIFY(rig.comm.PortOpen());
    QVERIFY(rig.host.timer1.isActive());
    QVERIFY(!rig.host.cmdLoadVisible);
    if (!duringSettling.isEmpty())
        QVERIFY(acceptedBeforeClearing); // the reply was handled, and still did not count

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

    // Once only, and a late reply changes nothing.
    rig.comm.receive("\x02V\x04");
    QTest::qWait(250);
    QCOMPARE(rig.host.script.boxes.size(), 1);
}

void TestHexDownload::realTimeDownloadOnPty() {
    MappedPty line;
    PtyPair &pty = line.pty;
    QVERIFY(pty.isValid());
    const QByteArray content = HexGen::file(20);
    const QByteArray file = withoutLineEnds(content);
    InstrumentSide instrument(pty, InstrumentSide::Fast, "\x02V1.0\x04");

    Rig<RealComm> rig;
    rig.download.setWait({}); // the real paced waits
    rig.host.script.files = {writeFile(QStringLiteral("real.hex"), content)};
    const qint64 start = instrument.now();
    rig.download.DownloadHexFile(1);
    const qint64 returned = instrument.now();
    QTRY_COMPARE_WITH_TIMEOUT(rig.host.script.boxes.size(), 1, 2000);

    const QByteArray stream = PFrame + file + VerifyFrames;
    QVERIFY(instrument.waitFor(stream.size(), 1000));
    COMPARE_BYTES(instrument.received(), stream);
    QCOMPARE(rig.host.script.boxes[0].caption, QStringLiteral("Upload Complete"));

    const QList<qint64> at = instrument.arrivals();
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
    QVERIFY(returned - start > 7500);
    QVERIFY(!rig.comm.PortOpen());
}

void TestHexDownload::windowStaysAliveWhileTheLineIsSlow() {
    MappedPty line;
    PtyPair &pty = line.pty;
    QVERIFY(pty.isValid());
    // About a second of a 960 bytes/s line beyond what the pty and the output queue hold, so the stream
    // has to wait for the line.
    const int records = recordsToFillTheLine(1000);
    QVERIFY(records > 0);
    const QByteArray content = HexGen::file(records);
    const QByteArray stream = PFrame + withoutLineEnds(content) + VerifyFrames;
    InstrumentSide instrument(pty, 960);

    Rig<RealComm> rig;
    rig.host.script.files = {writeFile(QStringLiteral("slow.hex"), content)};
    rig.duringWait = [&](int step) {
        if (step == 38)
            instrument.setRate(InstrumentSide::Fast);
    };
    QList<qint64> ticks;
    int ticksWhileFull = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    connect(&ticker, &QTimer::timeout, this, [&] {
        const int step = rig.download.currentStep();
        if (step >= 28 && step <= 35) {
            ticks.append(instrument.now());
            if (rig.comm.OutBufferCount() >= MSComm::OutBufferSize)
                ++ticksWhileFull;
        }
    });
    ticker.start(20);
    const qint64 start = instrument.now();
    rig.download.DownloadHexFile(1);
    const qint64 end = instrument.now();
    ticker.stop();

    QVERIFY(rig.host.script.boxes.isEmpty());
    QVERIFY(instrument.waitFor(stream.size(), 5000));
    COMPARE_BYTES(instrument.received(), stream);
    QCOMPARE(rig.host.barValues, upTo(records + 1));

    qint64 largestGap = 0;
    for (qsizetype i = 1; i < ticks.size(); ++i)
        largestGap = qMax(largestGap, ticks[i] - ticks[i - 1]);
    qInfo("download %lld ms, %lld ticks during the stream (%d with the queue full), largest gap %lld ms",
          end - start, qint64(ticks.size()), ticksWhileFull, largestGap);
    QVERIFY2(end - start > 1000, "the line never held the stream back");
    QVERIFY(ticksWhileFull > 10);
    QVERIFY(ticks.size() >= (end - start) / 20 / 3);
    QVERIFY(largestGap < 250);
}

void TestHexDownload::stalledLineFailsIntoRetry() {
    MappedPty line;
    PtyPair &pty = line.pty;
    QVERIFY(pty.isValid());
    const int records = recordsToFillTheLine(1000);
    QVERIFY(records > 0);
    const QByteArray content = HexGen::file(records);
    const QByteArray stream = PFrame + withoutLineEnds(content) + VerifyFrames;
    InstrumentSide instrument(pty, InstrumentSide::Paused);

    Rig<RealComm> rig;
    rig.comm.setWriteTimeout(300);
    rig.host.script.files = {writeFile(QStringLiteral("stall.hex"), content)};
    rig.host.script.answers = {Dialogs::vbRetry};
    rig.host.onBox = [&](int) {
        rig.boxSteps.append(rig.download.currentStep());
        instrument.setRate(InstrumentSide::Fast);
    };
    rig.download.DownloadHexFile(1);

    QCOMPARE(rig.boxSteps, QList<int>{33});
    QVERIFY2(rig.host.script.boxes[0].text.endsWith(QStringLiteral(" Error number is: 8021")),
             qPrintable(rig.host.script.boxes[0].text));
    QVERIFY(instrument.waitFor(stream.size(), 5000));
    COMPARE_BYTES(instrument.received(), stream);
    QCOMPARE(rig.host.barValues, upTo(records + 1));
    QVERIFY(rig.host.timer1.isActive());
}

QTEST_MAIN(TestHexDownload)
#include "tst_hexdownload.moc"
