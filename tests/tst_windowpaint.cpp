// What the operator sees while the file goes out, read from the pixels the window has painted: the
// window's image as the platform holds it (QScreen::grabWindow), not a widget's value.
#include "fonts.h"
#include "frmmainmenu.h"
#include "hexgen.h"
#include "instrumentprocess.h"
#include "ptypair.h"
#include "scripteddialogs.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

class TestWindowPaint : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void barIsPaintedWhileLinesGoOut();
};

namespace {

// The longest the event loop went without a turn: the scheduling delay this machine had meanwhile.
class LoopWatch : public QObject {
public:
    LoopWatch() {
        m_tick.setInterval(5);
        m_tick.setTimerType(Qt::PreciseTimer);
        connect(&m_tick, &QTimer::timeout, this,
                [this] { longestMs = std::max(longestMs, m_since.restart()); });
        m_since.start();
        m_tick.start();
    }
    qint64 longestMs = 0;

private:
    QTimer m_tick;
    QElapsedTimer m_since;
};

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

void TestWindowPaint::initTestCase() {
    installFontSubstitutions();
    QApplication::setQuitOnLastWindowClosed(false);
}

// While the lines go out, the bar is painted at least once a second, and what is filled is the share of
// the lines sent (a few pixels either way for the frame and the rounding). During the instrument's 5 s it
// is full.
void TestWindowPaint::barIsPaintedWhileLinesGoOut() {
    if (InstrumentProcess::program().isEmpty())
        QSKIP("the virtual instrument is not built (CORVANE_INSTRUMENT)");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Some 10 s of lines at 960 characters a second.
    const QByteArray hex = HexGen::file(220);
    const QString hexPath = dir.filePath(QStringLiteral("firmware.hex"));
    {
        QFile out(hexPath);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(hex), hex.size());
    }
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
    QTRY_VERIFY_WITH_TIMEOUT(!window.upload().isRunning(), 40000);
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

QTEST_MAIN(TestWindowPaint)
#include "tst_windowpaint.moc"
