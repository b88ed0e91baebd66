// One whole upload through the real window (offscreen, boxes answered from a script) to an instrument
// that reads a pseudo-terminal like a 9600-baud line and checks what it gets as Intel HEX. The program
// runs as a process of its own, so its figures are the whole process's; the line is measured where the
// instrument reads it.
//
//   corvane-bench-upload [--file PATH] [--records N] [--hold-box MS] [--quick] [--xvfb] [--busy K]
//
// Three runs: the line at 960 bytes/s; the same with the close confirmation held open mid-stream and
// answered No; and a reader that takes everything at once. Exits non-zero when a verdict is not
// "Upload Complete", the instrument did not receive the file exactly, or any figure misses its target.
// With --xvfb the window draws on a private X server of its own (Xvfb) instead of offscreen; with
// --busy K, K busy loops spin beside the whole benchmark, and every target still holds.
//
// The instrument notes when the line ran dry and when each frame arrived, less its own wait for a
// processor: a gap or a wait it reports is the program's, not the benchmark's on a busy machine.

#include "busyloops.h"
#include "fonts.h"
#include "frmmainmenu.h"
#include "hexgen.h"
#include "instrumentreader.h"
#include "instrumentsession.h"
#include "mscomm.h"
#include "ptypair.h"
#include "schedclock.h"
#include "scripteddialogs.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <thread>
#include <time.h>

namespace {

constexpr double LineRate = 960; // 9600 baud, 8N1
const char ChildOption[] = "--upload-child";

// The targets: each one missed makes the exit status non-zero.
constexpr double LeastUtilisation = 0.99;
constexpr double MostGapMs = 50;
constexpr int WaitAfterP = 2000;        // the instrument's wait after the "P" frame, never short
constexpr int WaitForAcceptance = 5000; // and after the file
constexpr double MostStallMs = 50;
constexpr double MostCpuShare = 0.002; // of one core, from the start of the upload to the verdict
constexpr double MostRssMb = 60;
// The bar is painted at least once a second while the file goes out: a figure met by not painting it is
// not met.
constexpr double MostBarPaintGapMs = 1000;

// The X display the window draws on; empty: offscreen.
QString &display() {
    static QString name;
    return name;
}

qint64 monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

qint64 processCpuNs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (qint64(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1'000'000'000 +
           (qint64(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000;
}

QByteArray frame(char command) {
    return QByteArray("\x02") + command + "0\x04";
}

// The bar's paints while the file goes out: how many, and the longest time between two.
class BarPaints : public QObject {
public:
    explicit BarPaints(frmMainMenu &window) : m_window(window) {
        window.ProgressBar1->installEventFilter(this);
    }
    int count = 0;
    qint64 longestGapNs = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() != QEvent::Paint || m_window.upload().phase() != Upload::Phase::Sending)
            return false;
        const qint64 now = monotonicNs();
        if (m_lastNs > 0)
            longestGapNs = std::max(longestGapNs, now - m_lastNs);
        m_lastNs = now;
        ++count;
        return false;
    }

private:
    frmMainMenu &m_window;
    qint64 m_lastNs = 0;
};

// The program's side: the window uploads `path` on COM1, and the figures go to stdout as one line.
int runChild(const QString &path, int holdBoxMs, bool watchTurns) {
    installFontSubstitutions();
    ScriptedDialogs dialogs;
    dialogs.files = {path};
    frmMainMenu window(&dialogs);
    window.setEndAction([] { std::_Exit(3); });
    bool askedToClose = false;
    QString verdict = QStringLiteral("none");
    qint64 startNs = 0, startCpuNs = 0, verdictNs = 0, verdictCpuNs = 0;
    if (holdBoxMs > 0)
        dialogs.answers = {Dialogs::vbNo};
    dialogs.onBox = [&](int index) {
        const ScriptedDialogs::Box &box = dialogs.boxes[index];
        if (box.caption == QLatin1String("Shutdown")) {
            QEventLoop held;
            QTimer::singleShot(holdBoxMs, &held, &QEventLoop::quit);
            held.exec();
            return;
        }
        verdict = box.caption;
        verdictNs = monotonicNs();
        verdictCpuNs = processCpuNs();
    };
    window.show();
    const BarPaints barPaints(window);

    // The window's event loop: the longest it went without a turn while the download ran, less the time
    // the machine kept it waiting for a processor meanwhile. The watch costs CPU of its own, so the run
    // that measures CPU goes without it.
    qint64 lastTurn = monotonicNs();
    qint64 waitedAtLastTurn = SchedClock::waitedNs();
    qint64 longestWithoutTurnNs = 0;
    qint64 longestWallWithoutTurnNs = 0;
    QTimer turns;
    turns.setTimerType(Qt::PreciseTimer);
    QObject::connect(&turns, &QTimer::timeout, [&] {
        const qint64 now = monotonicNs();
        const qint64 waited = SchedClock::waitedNs();
        if (watchTurns && window.upload().isRunning()) {
            longestWithoutTurnNs =
                std::max(longestWithoutTurnNs, now - lastTurn - (waited - waitedAtLastTurn));
            longestWallWithoutTurnNs = std::max(longestWallWithoutTurnNs, now - lastTurn);
        }
        lastTurn = now;
        waitedAtLastTurn = waited;
        if (holdBoxMs > 0 && !askedToClose && window.ProgressBar1->isVisible() &&
            window.ProgressBar1->value() * 2 >= window.ProgressBar1->maximum() &&
            window.ProgressBar1->maximum() > 1) {
            askedToClose = true;
            // From an event of its own, as the window manager's close request comes.
            QTimer::singleShot(0, &window, &QWidget::close);
        }
    });
    if (watchTurns || holdBoxMs > 0)
        turns.start(5);

    // The operator's clicks come from the event loop once the window is up, as they would.
    QTimer::singleShot(300, &window, [&] {
        window.Timer2_Timer();
        window.cmdLoad->click();
        startNs = monotonicNs();
        startCpuNs = processCpuNs();
        lastTurn = startNs;
        waitedAtLastTurn = SchedClock::waitedNs();
        window.cmdOk->click();
    });
    // Not quit(): that would ask the window to close, and the operator's confirmation with it.
    QObject::connect(&window.upload(), &Upload::finished, qApp, [] { QCoreApplication::exit(0); });
    QApplication::exec();

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "verdict=%s cpu_ns=%lld wall_ns=%lld longest_without_turn_ns=%lld longest_wall_without_turn_ns=%lld "
        "peak_rss_kb=%ld bar_paints=%d bar_gap_ns=%lld\n",
        qPrintable(QString(verdict).replace(QLatin1Char(' '), QLatin1Char('_'))), verdictCpuNs - startCpuNs,
        verdictNs - startNs, longestWithoutTurnNs, longestWallWithoutTurnNs, usage.ru_maxrss, barPaints.count,
        barPaints.longestGapNs);
    return 0;
}

struct Run {
    QString verdict;
    bool streamExact = false;
    double cpuSeconds = 0;
    double wallSeconds = 0;
    double longestWithoutTurnMs = 0;
    double longestWallWithoutTurnMs = 0;
    long peakRssKb = 0;
    double utilisation = 0;
    double largestGapMs = 0;
    int dryStretches = 0; // times the line's queue ran empty before the file was done
    double pToDataMs = 0;
    double lastDataToPlusMs = 0;
    double largestWritePauseMs = 0;
    int barPaints = 0;
    double barPaintGapMs = 0;
};

// Bytes the process has written so far, as the kernel counts them.
qint64 bytesWrittenBy(qint64 pid) {
    QFile io(QStringLiteral("/proc/%1/io").arg(pid));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("wchar: "))
            return line.mid(7).trimmed().toLongLong();
    }
    return -1;
}

Run upload(const QString &hexPath, const QByteArray &file, double rate, int holdBoxMs, bool watchTurns) {
    Run run;
    QByteArray sent = file;
    sent.replace("\r", "").replace("\n", "");
    const QByteArray expected = frame('P') + sent + frame('+') + frame('B') + frame('V');

    PtyPair pty;
    if (!pty.isValid())
        qFatal("cannot create a pseudo-terminal");
    InstrumentSession session(InstrumentSession::Answer::CheckHex);
    InstrumentReader reader(
        pty.masterFd(), rate, [&session](const QByteArray &received, qsizetype from, qint64 atNs) {
            const InstrumentSession::Output out = session.feed(received.mid(from), atNs / 1000000);
            return out.reply.value_or(QByteArray());
        });

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The benchmark's uploads are recorded here, not in the record of whoever runs it, and the window
    // keeps its last folder in a settings file of its own.
    const QTemporaryDir state;
    env.insert(QStringLiteral("XDG_STATE_HOME"), state.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), state.filePath(QStringLiteral("config")));
    if (display().isEmpty()) {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    } else {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), display());
    }
    env.insert(QStringLiteral("QT_QPA_PLATFORMTHEME"), QString());
    env.insert(QStringLiteral("CORVANE_PORT_MAP"), QStringLiteral("1=") + pty.slavePath());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QString::fromLatin1(ChildOption), hexPath, QString::number(holdBoxMs),
                 QString::number(int(watchTurns))});
    if (!child.waitForStarted(10000))
        qFatal("the upload process did not start");

    // The program's own writes, seen from outside: when the bytes it has written grew.
    QList<qint64> writesAtNs;
    qint64 written = 0;
    const qint64 pid = child.processId();
    const qint64 origin = monotonicNs() - reader.nowNs();
    while (!child.waitForFinished(2)) {
        const qint64 now = bytesWrittenBy(pid);
        if (now > written) {
            written = now;
            writesAtNs.append(monotonicNs() - origin);
        }
        if (child.state() == QProcess::NotRunning)
            break;
    }
    reader.waitFor(expected.size(), 2000);
    reader.stop();
    const QString said = QString::fromLocal8Bit(child.readAllStandardOutput()).trimmed();
    for (const QString &field : said.split(QLatin1Char(' '))) {
        const QString key = field.section(QLatin1Char('='), 0, 0);
        const QString value = field.section(QLatin1Char('='), 1);
        if (key == QLatin1String("verdict"))
            run.verdict = QString(value).replace(QLatin1Char('_'), QLatin1Char(' '));
        else if (key == QLatin1String("cpu_ns"))
            run.cpuSeconds = value.toDouble() * 1e-9;
        else if (key == QLatin1String("wall_ns"))
            run.wallSeconds = value.toDouble() * 1e-9;
        else if (key == QLatin1String("longest_without_turn_ns"))
            run.longestWithoutTurnMs = value.toDouble() * 1e-6;
        else if (key == QLatin1String("longest_wall_without_turn_ns"))
            run.longestWallWithoutTurnMs = value.toDouble() * 1e-6;
        else if (key == QLatin1String("peak_rss_kb"))
            run.peakRssKb = value.toLong();
        else if (key == QLatin1String("bar_paints"))
            run.barPaints = value.toInt();
        else if (key == QLatin1String("bar_gap_ns"))
            run.barPaintGapMs = value.toDouble() * 1e-6;
    }
    const QByteArray received = reader.received();
    run.streamExact = received == expected;

    // The stream: from the chunk holding the first character of the file to the one holding its last.
    const QList<InstrumentReader::Chunk> chunks = reader.chunks();
    const qsizetype first = frame('P').size();
    const qsizetype last = first + sent.size() - 1;
    const auto [a, b] = InstrumentReader::chunksHolding(chunks, first, last);
    if (a < 0 || b < 0 || b + 1 >= chunks.size() || sent.isEmpty())
        return run;
    for (qsizetype i = a + 1; i <= b; ++i) {
        run.largestGapMs = std::max(run.largestGapMs, double(chunks[i].idleBeforeNs) * 1e-6);
        run.dryStretches += chunks[i].arrivedNs >= 0 ? 1 : 0;
    }
    if (b > a) {
        // What the first chunk held may have waited for the line; what followed came at the line's pace.
        const double bytesAfterFirst = double(last + 1 - chunks[a].endOffset);
        const double seconds = double(chunks[b].atNs - chunks[a].atNs) * 1e-9;
        run.utilisation = rate > 0 ? bytesAfterFirst / seconds / rate : 0;
    }
    // The instrument's waits: from when the line had carried the frame or the file's last byte to when
    // the next byte arrived.
    run.lastDataToPlusMs =
        double(chunks[b + 1].timeNs() - InstrumentReader::lineTimeNs(chunks, last, rate)) * 1e-6;
    run.pToDataMs = double(chunks[a].timeNs() - InstrumentReader::lineTimeNs(chunks, first - 1, rate)) * 1e-6;
    for (qsizetype i = 1; i < writesAtNs.size(); ++i) {
        if (writesAtNs[i - 1] >= chunks[a].atNs && writesAtNs[i] <= chunks[b].atNs)
            run.largestWritePauseMs =
                std::max(run.largestWritePauseMs, double(writesAtNs[i] - writesAtNs[i - 1]) * 1e-6);
    }
    return run;
}

bool report(const char *title, const Run &run, double rate, bool watchTurns) {
    bool ok = run.verdict == QLatin1String("Upload Complete") && run.streamExact;
    const auto mark = [&ok](bool met) {
        ok &= met;
        return met ? "" : "  MISSED";
    };
    std::printf("%s\n", title);
    std::printf("  verdict: %s%s\n", qPrintable(run.verdict),
                run.streamExact ? "" : "  (THE INSTRUMENT DID NOT GET THE FILE EXACTLY)");
    if (rate > 0) {
        std::printf("  line utilisation during the stream: %.4f (target >= %.2f)%s\n", run.utilisation,
                    LeastUtilisation, mark(run.utilisation >= LeastUtilisation));
        std::printf("  the line's queue ran empty %d times before the file was done, for at most %.1f ms "
                    "(target <= %.0f)%s\n",
                    run.dryStretches, run.largestGapMs, MostGapMs, mark(run.largestGapMs <= MostGapMs));
    }
    std::printf("  \"P\" frame to the first data byte at the instrument: %.0f ms (target >= %d)%s\n",
                run.pToDataMs, WaitAfterP, mark(run.pToDataMs >= WaitAfterP));
    std::printf("  last data byte to \"+\" at the instrument: %.0f ms (target >= %d)%s\n",
                run.lastDataToPlusMs, WaitForAcceptance, mark(run.lastDataToPlusMs >= WaitForAcceptance));
    std::printf("  largest pause in the program's writes during the stream: %.0f ms\n",
                run.largestWritePauseMs);
    std::printf(
        "  the bar painted %d times while the file went out, at most %.0f ms apart (target <= %.0f)%s\n",
        run.barPaints, run.barPaintGapMs, MostBarPaintGapMs,
        mark(run.barPaints > 1 && run.barPaintGapMs <= MostBarPaintGapMs));
    if (watchTurns) {
        std::printf("  the window's event loop went at most %.1f ms without a turn, the machine's delay in "
                    "running it taken out (target <= %.0f)%s; %.1f ms by the wall clock\n",
                    run.longestWithoutTurnMs, MostStallMs, mark(run.longestWithoutTurnMs <= MostStallMs),
                    run.longestWallWithoutTurnMs);
    } else {
        const double share = run.wallSeconds > 0 ? run.cpuSeconds / run.wallSeconds : 1;
        std::printf(
            "  CPU of the program from the start of the upload to the verdict: %.3f s in %.1f s: %.3f%% "
            "of one core (target < %.2f%%)%s\n",
            run.cpuSeconds, run.wallSeconds, 100.0 * share, 100.0 * MostCpuShare, mark(share < MostCpuShare));
    }
    std::printf("  peak RSS: %.1f MB (target < %.0f)%s\n\n", double(run.peakRssKb) / 1024.0, MostRssMb,
                mark(double(run.peakRssKb) / 1024.0 < MostRssMb));
    std::fflush(stdout);
    return ok;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc >= 5 && qstrcmp(argv[1], ChildOption) == 0) {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return runChild(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt(),
                        QByteArray(argv[4]) == "1");
    }

    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Uploads through the real window to an instrument on a pseudo-terminal."));
    parser.addHelpOption();
    const QCommandLineOption fileOption(
        QStringLiteral("file"), QStringLiteral("The Intel HEX file to upload."), QStringLiteral("path"));
    const QCommandLineOption records(
        QStringLiteral("records"),
        QStringLiteral(
            "Without --file: a generated file of this many 16-byte records (default 1741, 78 KB)."),
        QStringLiteral("n"), QStringLiteral("1741"));
    const QCommandLineOption hold(
        QStringLiteral("hold-box"),
        QStringLiteral("How long the close confirmation stays open (default 3000 ms)."), QStringLiteral("ms"),
        QStringLiteral("3000"));
    const QCommandLineOption quick(QStringLiteral("quick"), QStringLiteral("Only the first run."));
    const QCommandLineOption xvfb(QStringLiteral("xvfb"),
                                  QStringLiteral("The window on a private Xvfb rather than offscreen."));
    const QCommandLineOption busy(QStringLiteral("busy"),
                                  QStringLiteral("Busy loops spinning beside the benchmark (default 0)."),
                                  QStringLiteral("k"), QStringLiteral("0"));
    parser.addOptions({fileOption, records, hold, quick, xvfb, busy});
    parser.process(app);
    const BusyLoops loops(std::clamp(parser.value(busy).toInt(), 0, 16));
    if (loops.count() > 0)
        std::printf("%d busy loops spin beside the benchmark.\n", loops.count());

    // Xvfb picks a free display itself and writes its number once it takes connections; it is stopped
    // by its process, never by name.
    QProcess server;
    if (parser.isSet(xvfb)) {
        server.start(QStringLiteral("Xvfb"),
                     {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                      QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                      QStringLiteral("tcp")});
        if (!server.waitForStarted(10000) || !server.waitForReadyRead(10000))
            qFatal("Xvfb did not start");
        display() = QLatin1Char(':') + QString::fromLatin1(server.readAllStandardOutput()).trimmed();
        std::printf("The window draws on Xvfb, display %s.\n", qPrintable(display()));
    }

    QTemporaryDir dir;
    QString hexPath = parser.value(fileOption);
    QByteArray file;
    if (hexPath.isEmpty()) {
        hexPath = dir.filePath(QStringLiteral("firmware.hex"));
        file = HexGen::file(std::clamp(parser.value(records).toInt(), 1, 32000));
        QFile out(hexPath);
        if (!out.open(QIODevice::WriteOnly) || out.write(file) != file.size())
            qFatal("cannot write %s", qPrintable(hexPath));
    } else {
        QFile in(hexPath);
        if (!in.open(QIODevice::ReadOnly))
            qFatal("cannot read %s", qPrintable(hexPath));
        file = in.readAll();
    }
    std::printf("Uploads %s (%lld bytes) through the window; each run is a whole upload with its waits of "
                "500, 2000 and 5000 ms.\n\n",
                qPrintable(hexPath), qint64(file.size()));
    std::fflush(stdout);

    bool ok =
        report("A 9600-baud line (960 bytes/s):", upload(hexPath, file, LineRate, 0, false), LineRate, false);
    if (!parser.isSet(quick)) {
        const int holdMs = parser.value(hold).toInt();
        const QByteArray title = QByteArrayLiteral("The same, with the close confirmation held open ") +
                                 QByteArray::number(holdMs) + " ms mid-stream and answered No:";
        ok &= report(title.constData(), upload(hexPath, file, LineRate, holdMs, true), LineRate, true);
        ok &= report("A reader that takes everything at once:",
                     upload(hexPath, file, InstrumentReader::Fast, 0, true), 0, true);
    }
    if (server.state() != QProcess::NotRunning) {
        server.terminate();
        server.waitForFinished(5000);
    }
    return ok ? 0 : 1;
}
