// One whole upload driven through the real window, offscreen, against the virtual instrument on a
// pseudo-terminal: the scan finds the port, Load opens the panel, OK tests the port and downloads, the
// verdict box comes, the port is closed and Load is back. What the operator sees while the file goes out is
// read from the pixels the window has painted (QScreen::grabWindow), not from a widget's value.
#include "fonts.h"
#include "frmmainmenu.h"
#include "hexgen.h"
#include "instrumentprocess.h"
#include "mscomm.h"
#include "ptypair.h"
#include "schedclock.h"
#include "scripteddialogs.h"
#include "scriptedserver.h"
#include "ser2netfixture.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

class TestWindowUpload : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void wholeUploadThroughTheWindow();
    void barIsPaintedWhileLinesGoOut();
    void networkPortThroughThePanel();
    void networkPortThatDoesNotAnswer_data();
    void networkPortThatDoesNotAnswer();
};

namespace {

// The longest the window's event loop went without a turn while it ran, less the time the machine kept the
// thread off a processor meanwhile: what the program itself held the loop for (beside two busy loops the
// scheduler alone held it up to 147 ms).
class LoopWatch : public QObject {
public:
    LoopWatch() {
        m_tick.setInterval(5);
        m_tick.setTimerType(Qt::PreciseTimer);
        connect(&m_tick, &QTimer::timeout, this, [this] {
            const qint64 waitedNs = SchedClock::waitedNs();
            const qint64 ownNs = m_since.nsecsElapsed() - (waitedNs - m_waitedNs);
            m_since.restart();
            m_waitedNs = waitedNs;
            longestMs = std::max(longestMs, ownNs / 1'000'000);
        });
        m_waitedNs = SchedClock::waitedNs();
        m_since.start();
        m_tick.start();
    }
    qint64 longestMs = 0;

private:
    QTimer m_tick;
    QElapsedTimer m_since;
    qint64 m_waitedNs = 0;
};

// A generated file of `records` records written at `path`: its bytes, or nothing when it could not be
// written.
QByteArray writeHex(const QString &path, int records) {
    const QByteArray hex = HexGen::file(records);
    QFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(hex) == hex.size() ? hex : QByteArray();
}

// The bar's middle row, inside its frame: pixels of the filled part (the highlight's colours), of the
// empty groove (near white), and anything else (the picture under an unpainted bar).
struct BarRow {
    int filled = 0;
    int empty = 0;
    int other = 0;

    int painted() const { return filled + empty; }
    double share() const { return painted() > 0 ? double(filled) / painted() : 0; }
};

int distance(const QColor &a, const QColor &b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

BarRow readBar(const QImage &image, const QRect &bar, const QColor &highlight) {
    BarRow row;
    const int y = bar.center().y();
    for (int x = bar.left() + 3; x <= bar.right() - 3; ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.red() > 225 && c.green() > 225 && c.blue() > 225)
            ++row.empty;
        else if (distance(c, highlight) < 120)
            ++row.filled;
        else
            ++row.other;
    }
    return row;
}

// What the upload had sent by a moment: the line it reported last before it.
struct LineAt {
    qint64 ms;
    int line;
};

int lineAt(const QList<LineAt> &history, qint64 ms) {
    int line = 0;
    for (const LineAt &at : history) {
        if (at.ms > ms)
            break;
        line = at.line;
    }
    return line;
}

} // namespace

void TestWindowUpload::initTestCase() {
    installFontSubstitutions();
    QApplication::setQuitOnLastWindowClosed(false);
}

void TestWindowUpload::wholeUploadThroughTheWindow() {
    if (InstrumentProcess::program().isEmpty())
        QSKIP("the virtual instrument is not built (CORVANE_INSTRUMENT)");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString hexPath = dir.filePath(QStringLiteral("firmware.hex"));
    const QByteArray hex = writeHex(hexPath, 20);
    QVERIFY(!hex.isEmpty());
    // A help sheet, to press the help button while the download waits.
    {
        QFile sheet(dir.filePath(QStringLiteral("CORVANE HELP SHEET.pdf")));
        QVERIFY(sheet.open(QIODevice::WriteOnly));
    }

    // The instrument reads like a 9600-baud line, so a pause in the stream shows as a gap there.
    InstrumentProcess instrument(dir.path());
    QVERIFY2(instrument.start({QStringLiteral("--rate"), QStringLiteral("960")}),
             qPrintable(instrument.output()));
    const PortMapGuard map(QStringLiteral("1=") + instrument.link);

    ScriptedDialogs dialogs;
    dialogs.files = {hexPath};
    // The operator asks to close the window mid-stream, holds the confirmation open a while, and
    // answers No.
    dialogs.answers = {Dialogs::vbNo};
    dialogs.onBox = [&](int index) {
        if (dialogs.boxes[index].caption != QLatin1String("Shutdown"))
            return;
        QEventLoop held;
        QTimer::singleShot(1500, &held, &QEventLoop::quit);
        held.exec();
    };
    frmMainMenu window(&dialogs);
    int ends = 0;
    window.setEndAction([&] { ++ends; });
    QStringList opened;
    window.setProgramFolder(dir.path());
    window.setDocumentOpener([&](const QString &path) {
        opened << path;
        return true;
    });
    window.show();

    // The first scan, from the window's own timer.
    QTRY_COMPARE_WITH_TIMEOUT(window.Combo1->count(), 1, 3000);
    QVERIFY2(window.Combo1->currentText().startsWith(QLatin1String("COM1  ")),
             qPrintable(window.Combo1->currentText()));
    QTest::mouseClick(window.cmdLoad, Qt::LeftButton);
    QVERIFY(window.fraComm->isVisible());

    // What the window shows while the download lets events through.
    QStringList captions;
    int barMax = 0;
    bool askedToClose = false;
    QTimer watch;
    watch.setInterval(50);
    connect(&watch, &QTimer::timeout, [&] {
        if (window.Label2->isVisible() && !captions.contains(window.Label2->text()))
            captions << window.Label2->text();
        if (window.ProgressBar1->isVisible())
            barMax = window.ProgressBar1->maximum();
        if (window.Label2->isVisible() && opened.isEmpty())
            QTest::mouseClick(window.cmdQuestion, Qt::LeftButton);
        if (window.ProgressBar1->isVisible() && window.ProgressBar1->value() >= 5 && !askedToClose) {
            askedToClose = true;
            window.close();
        }
    });
    watch.start();

    // The bar as the upload reports its progress: the window's own handler has run by the time this one
    // does. The bar takes the line at its paints, about once a second: never ahead of the upload, never
    // a line the upload did not report.
    int progressEvents = 0;
    QList<int> reported;
    QStringList barMismatches;
    connect(&window.upload(), &Upload::progressed, &window, [&](const Upload::Progress &p) {
        ++progressEvents;
        reported << p.line;
        const int expectedMax = p.lines > 0 ? p.lines : window.ProgressBar1->maximum();
        if (window.ProgressBar1->maximum() != expectedMax || window.ProgressBar1->value() > p.line ||
            !reported.contains(window.ProgressBar1->value()))
            barMismatches << QStringLiteral("line %1 of %2: bar %3 of %4")
                                 .arg(p.line)
                                 .arg(p.lines)
                                 .arg(window.ProgressBar1->value())
                                 .arg(window.ProgressBar1->maximum());
    });

    // Verification frames sent, verdict timer running, port still open: as the window stands when the
    // verdict wait begins (a busy machine may have ended that wait before the test looks).
    QStringList atVerdictWait;
    connect(&window.upload(), &Upload::phaseChanged, &window, [&](Upload::Phase phase) {
        if (phase != Upload::Phase::AwaitingVerdict)
            return;
        const std::pair<const char *, bool> facts[] = {
            {"Timer1 running", window.Timer1->isActive()}, {"port open", window.MSComm1->PortOpen()},
            {"panel hidden", window.fraComm->isHidden()},  {"Load hidden", window.cmdLoad->isHidden()},
            {"status hidden", window.Label2->isHidden()},  {"bar hidden", window.ProgressBar1->isHidden()}};
        for (const auto &[what, holds] : facts)
            atVerdictWait << (holds ? QString::fromLatin1(what) : QStringLiteral("not ") + what);
    });

    QTest::mouseClick(window.cmdOk, Qt::LeftButton);
    // The click returns at once; the file is checked, and the upload goes on, from the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(window.upload().isRunning(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(window.upload().stepsDone(), 30000);
    QCOMPARE(dialogs.openRequests.size(), 1);
    QCOMPARE(atVerdictWait, (QStringList{"Timer1 running", "port open", "panel hidden", "Load hidden",
                                         "status hidden", "bar hidden"}));

    QTRY_COMPARE_WITH_TIMEOUT(dialogs.boxes.size(), 2, 3000);
    watch.stop();
    QCOMPARE(dialogs.boxes[0].caption, QStringLiteral("Shutdown"));
    QCOMPARE(dialogs.boxes[1].caption, QStringLiteral("Upload Complete"));
    QVERIFY2(dialogs.boxes[1].text.startsWith(
                 QStringLiteral("The upload was successful.  Please turn machine off and back on.\r\n\r\nThe "
                                "instrument on COM1 \u00b7 pts/")),
             qPrintable(dialogs.boxes[1].text));
    QCOMPARE(dialogs.boxes[1].icon, Dialogs::Information);
    QVERIFY(!window.MSComm1->PortOpen());
    QVERIFY(window.cmdLoad->isVisible());
    QVERIFY(!window.Timer1->isActive());
    QCOMPARE(window.CommPortNumber, qint16(1));

    QCOMPARE(captions, (QStringList{"Downloading firmware.hex to the machine...",
                                    "Waiting to see if machine accepted hex file..."}));
    QCOMPARE(barMax, 21);
    QCOMPARE(window.ProgressBar1->value(), 21);
    // Once when the lines are counted, then once per line.
    QCOMPARE(progressEvents, 1 + 21);
    QVERIFY2(barMismatches.isEmpty(), qPrintable(barMismatches.join(QStringLiteral("; "))));
    // The help button answered during a wait without disturbing the download.
    QCOMPARE(opened, QStringList{dir.filePath(QStringLiteral("CORVANE HELP SHEET.pdf"))});
    QCOMPARE(ends, 0);

    // The instrument got exactly the frames and the file without its line ends, and leaves once the port
    // is closed.
    QCOMPARE(instrument.waitForExit(15000), 0);
    QByteArray expected = QByteArray("\x02P0\x04") + QByteArray(hex).replace("\r\n", "") +
                          QByteArray("\x02+0\x04\x02"
                                     "B0\x04\x02V0\x04");
    QCOMPARE(instrument.received(), expected);
    // The stream went on while the confirmation was up: no pause on the line.
    const QRegularExpressionMatch gap =
        QRegularExpression(QStringLiteral("largest gap (\\d+)ms")).match(instrument.output());
    QVERIFY2(gap.hasMatch() && gap.captured(1).toInt() < 100, qPrintable(instrument.output()));
}

// While the lines go out, the bar is painted at least once a second, and what is filled is the share of
// the lines sent (a few pixels either way for the frame and the rounding). During the instrument's 5 s it
// is full.
void TestWindowUpload::barIsPaintedWhileLinesGoOut() {
    if (InstrumentProcess::program().isEmpty())
        QSKIP("the virtual instrument is not built (CORVANE_INSTRUMENT)");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Some 10 s of lines at 960 characters a second.
    const QString hexPath = dir.filePath(QStringLiteral("firmware.hex"));
    QVERIFY(!writeHex(hexPath, 220).isEmpty());
    InstrumentProcess instrument(dir.path());
    QVERIFY2(instrument.start({QStringLiteral("--rate"), QStringLiteral("960")}),
             qPrintable(instrument.output()));
    const PortMapGuard map(QStringLiteral("1=") + instrument.link);

    ScriptedDialogs dialogs;
    dialogs.files = {hexPath};
    frmMainMenu window(&dialogs);
    window.setEndAction([] {});
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.Timer2_Timer();
    QTest::mouseClick(window.cmdLoad, Qt::LeftButton);

    QElapsedTimer clock;
    clock.start();
    QList<LineAt> history;
    int lines = 0;
    connect(&window.upload(), &Upload::progressed, &window, [&](const Upload::Progress &p) {
        lines = p.lines;
        history << LineAt{clock.elapsed(), p.line};
    });

    LoopWatch loop;
    const QColor highlight = window.ProgressBar1->palette().color(QPalette::Highlight);
    const QRect bar(window.ProgressBar1->mapTo(&window, QPoint(0, 0)), window.ProgressBar1->size());
    QStringList wrong;
    QList<double> sendingShares;
    int settlingLooks = 0;
    QTimer look;
    look.setInterval(150);
    connect(&look, &QTimer::timeout, [&] {
        const Upload::Phase phase = window.upload().phase();
        if (phase != Upload::Phase::Sending && phase != Upload::Phase::Settling)
            return;
        const qint64 now = clock.elapsed();
        const QImage image = window.screen()->grabWindow(window.winId()).toImage();
        const BarRow row = readBar(image, bar, highlight);
        const int width = bar.width() - 6;
        const QString seen = QStringLiteral("%1 ms, %2: %3 filled, %4 empty, %5 neither")
                                 .arg(now)
                                 .arg(phase == Upload::Phase::Sending ? "sending" : "settling")
                                 .arg(row.filled)
                                 .arg(row.empty)
                                 .arg(row.other);
        // Painted at all: the whole row is bar, filled or not.
        if (row.painted() < width - 2) {
            wrong << seen + QStringLiteral(": the bar is not painted");
            return;
        }
        if (phase == Upload::Phase::Settling) {
            ++settlingLooks;
            if (row.empty > 2)
                wrong << seen + QStringLiteral(": not full while the instrument takes the file in");
            return;
        }
        sendingShares << row.share();
        // At most a second behind the lines (a coarse timer may be 5 % late), and the time this machine kept
        // the event loop waiting.
        const double slack = 2.0 / width;
        const double least = double(lineAt(history, now - 1050 - loop.longestMs)) / lines - slack;
        const double most = double(lineAt(history, now)) / lines + slack;
        if (row.share() < least || row.share() > most)
            wrong << seen + QStringLiteral(": %1 % filled, the lines sent say %2 % to %3 %")
                                .arg(100 * row.share(), 0, 'f', 1)
                                .arg(100 * (least + slack), 0, 'f', 1)
                                .arg(100 * (most - slack), 0, 'f', 1);
    });
    look.start();

    QTest::mouseClick(window.cmdOk, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!window.busy(), 40000);
    look.stop();
    QCOMPARE(dialogs.boxes.size(), 1);
    QCOMPARE(dialogs.boxes[0].caption, QStringLiteral("Upload Complete"));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.mid(0, 8).join(QLatin1Char('\n'))));
    // Looked at often enough to have seen it move, and in the 5 s wait.
    QVERIFY2(sendingShares.size() >= 30, qPrintable(QString::number(sendingShares.size())));
    QVERIFY(settlingLooks >= 10);
    QVERIFY2(sendingShares.first() < 0.2 && sendingShares.last() > 0.8,
             qPrintable(QStringLiteral("%1 .. %2").arg(sendingShares.first()).arg(sendingShares.last())));
}

// A device server's port in the map is offered like a serial port, and OK connects to it without the
// window waiting: the panel says what it does meanwhile, then the upload goes through the server.
void TestWindowUpload::networkPortThroughThePanel() {
    if (InstrumentProcess::program().isEmpty())
        QSKIP("the virtual instrument is not built (CORVANE_INSTRUMENT)");
    if (Ser2netFixture::program().isEmpty())
        QSKIP("ser2net is not installed (scripts/setup installs it)");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString hexPath = dir.filePath(QStringLiteral("firmware.hex"));
    const QByteArray hex = writeHex(hexPath, 10);
    QVERIFY(!hex.isEmpty());
    InstrumentProcess instrument(dir.path());
    QVERIFY2(instrument.start({QStringLiteral("--rate"), QStringLiteral("960")}),
             qPrintable(instrument.output()));
    Ser2netFixture server;
    server.add(Ser2netFixture::Mode::Rfc2217, QFileInfo(instrument.link).canonicalFilePath(),
               QStringLiteral("115200n82"));
    QVERIFY2(server.start(), qPrintable(server.output()));
    const PortMapGuard map(QStringLiteral("7=") + server.address());

    ScriptedDialogs dialogs;
    dialogs.files = {hexPath};
    frmMainMenu window(&dialogs);
    window.show();
    QTRY_COMPARE_WITH_TIMEOUT(window.Combo1->count(), 1, 3000);
    QCOMPARE(window.Combo1->currentText(), QStringLiteral("COM7  rfc2217 127.0.0.1:%1").arg(server.port()));
    QTest::mouseClick(window.cmdLoad, Qt::LeftButton);

    LoopWatch loop;
    const qint64 clickMs = SchedClock::ownMsOf([&] { QTest::mouseClick(window.cmdOk, Qt::LeftButton); });
    QVERIFY2(clickMs < 100, qPrintable(QString::number(clickMs)));
    // Connecting: the panel says so and takes no second OK.
    QVERIFY(window.fraComm->isVisible());
    QVERIFY(window.lblPortTest->isVisible());
    QCOMPARE(window.lblPortTest->text(), QStringLiteral("Connecting to 127.0.0.1:%1...").arg(server.port()));
    QVERIFY(!window.cmdOk->isEnabled());
    QCOMPARE(window.CommPortNumber, qint16(7));

    QTRY_COMPARE_WITH_TIMEOUT(dialogs.boxes.size(), 1, 30000);
    QCOMPARE(dialogs.boxes[0].caption, QStringLiteral("Upload Complete"));
    QVERIFY(window.fraComm->isHidden());
    QVERIFY(window.lblPortTest->isHidden());
    QVERIFY(window.cmdOk->isEnabled());
    QVERIFY(window.cmdLoad->isVisible());
    QVERIFY2(loop.longestMs < 100, qPrintable(QString::number(loop.longestMs)));

    QCOMPARE(instrument.waitForExit(15000), 0);
    QCOMPARE(instrument.received(), QByteArray("\x02P0\x04") + QByteArray(hex).replace("\r\n", "") +
                                        QByteArray("\x02+0\x04\x02"
                                                   "B0\x04\x02V0\x04"));
}

void TestWindowUpload::networkPortThatDoesNotAnswer_data() {
    QTest::addColumn<bool>("cancel");
    QTest::newRow("waits, then the COMM ERROR box") << false;
    QTest::newRow("Cancel while it connects") << true;
}

// A server that never answers holds nothing up: the window goes on for the whole connect deadline, then
// the COMM ERROR box gives the failure's sentence and number as for a serial port, and the panel stays.
void TestWindowUpload::networkPortThatDoesNotAnswer() {
    QFETCH(bool, cancel);

    BlackHole hole;
    QVERIFY(hole.port() != 0);
    const PortMapGuard map(QStringLiteral("7=tcp://127.0.0.1:%1").arg(hole.port()));
    ScriptedDialogs dialogs;
    frmMainMenu window(&dialogs);
    window.show();
    QTRY_COMPARE_WITH_TIMEOUT(window.Combo1->count(), 1, 3000);
    QTest::mouseClick(window.cmdLoad, Qt::LeftButton);

    LoopWatch loop;
    QElapsedTimer clock;
    clock.start();
    const qint64 waitedBeforeNs = SchedClock::waitedNs();
    QTest::mouseClick(window.cmdOk, Qt::LeftButton);
    QVERIFY(window.lblPortTest->isVisible());
    if (cancel) {
        QTest::qWait(500);
        QTest::mouseClick(window.cmdCancel, Qt::LeftButton);
        QVERIFY(window.fraComm->isHidden());
        QVERIFY(window.cmdLoad->isVisible());
        QVERIFY(window.lblPortTest->isHidden());
        QVERIFY(!window.MSComm1->portOpening());
        // Given up: no box comes when the deadline would have passed.
        QTest::qWait(5500);
        QVERIFY(dialogs.boxes.isEmpty());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(dialogs.boxes.size(), 1, 8000);
    const qint64 tookMs = clock.elapsed();
    // Late by no more than the time the machine kept the window off a processor, and a second.
    const qint64 offMs = (SchedClock::waitedNs() - waitedBeforeNs) / 1000000;
    QVERIFY2(tookMs >= 4900 && tookMs - offMs < 6000,
             qPrintable(QStringLiteral("%1 ms, %2 ms off a processor").arg(tookMs).arg(offMs)));
    QVERIFY2(loop.longestMs < 100, qPrintable(QString::number(loop.longestMs)));
    QCOMPARE(dialogs.boxes[0].caption, QStringLiteral("COMM ERROR"));
    QCOMPARE(dialogs.boxes[0].icon, Dialogs::Error);
    QCOMPARE(
        dialogs.boxes[0].text,
        QStringLiteral("Error with Comm Port!!!  Please refer to the following description: The device "
                       "server at 127.0.0.1:%1 for COM7 did not answer within 5 seconds. Error number is: "
                       "8033\r\n\r\nCheck that it is switched on and reachable from this computer.")
            .arg(hole.port()));
    // As after a serial port's failed test: the panel stays for another choice.
    QVERIFY(window.fraComm->isVisible());
    QVERIFY(window.cmdLoad->isHidden());
    QVERIFY(window.lblPortTest->isHidden());
    QVERIFY(window.cmdOk->isEnabled());
    QCOMPARE(window.CommPortNumber, qint16(0));
    QVERIFY(!window.upload().isRunning());
}

QTEST_MAIN(TestWindowUpload)
#include "tst_windowupload.moc"
