// `corvane upload` from a terminal: one instrument, then several at once on the program's one event loop,
// each instrument on a pseudo-terminal read like a 9600-baud line (960 bytes/s) and checking what it
// gets as Intel HEX. The program runs as a process of its own, with no display; its wall time runs from
// its start to its exit, and its CPU is the kernel's count for the whole process.
//
//   corvane-bench-cli [--program PATH] [--instruments 4] [--records 227] [--pv-records 1741] [--busy K]
//   corvane-bench-cli --scale [--counts 1,64,1000] [--records 227] [--busy K]
//   corvane-bench-cli --waits [--runs 10] [--instruments 10] [--busy K]
//   corvane-bench-cli --network [--counts 1,8,32] [--raw] [--program PATH] [--records 227]
//
// Every figure with a target exits non-zero when it is missed, as does a verdict that is not "accepted"
// or an instrument that did not receive the file exactly. Without a mode: several instruments take less
// than 1.2 times as long as one, the program uses less than 1% of one core, and no instrument's line ran
// empty for more than 50 ms before the file was done; then one upload of a 78 KB file runs side by side
// with `pv -q -L 960` on an identical instrument, and the program (the whole process, start-up included,
// as /usr/bin/time counts it) may use no more CPU than pv.
//
// --scale: 1, 64 and 1,000 instruments at once (the instruments all in this process, on one thread, so
// that the rig is not what is measured), each reading its line at 960 bytes/s and answering "V1.0" only
// when it got exactly what was sent; each count takes at most 1.05 times as long as one, and the last
// instrument's "P" frame comes within 1.5 s of the program's start.
//
// --waits: the instrument's 2 s after the "P" frame and 5 s after the file, measured where it reads the
// line, over runs × instruments uploads of a one-line file; every one must be at least the whole wait.
//
// --busy K: K busy loops spin beside whatever runs, as on a machine busy with something else. The
// instruments note when bytes arrived less their own wait for a processor, so the waits and gaps they
// report are the program's.
//
// With --network every instrument sits behind its own port of a ser2net on 127.0.0.1 (RFC 2217, or raw
// TCP with --raw), which the program reaches by address. Targets there: each count takes at most 1.05
// times as long as one instrument, the program uses less than 2% of one core at the largest count, and
// its peak RSS stays under 100 MB.

#include "busyloops.h"
#include "hexgen.h"
#include "instrumentreader.h"
#include "instrumentsession.h"
#include "ptypair.h"
#include "schedclock.h"
#include "ser2netfixture.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr double LineRate = 960; // 9600 baud, 8N1
constexpr double MostTimeRatio = 1.2;
constexpr double MostCpuShare = 0.01;
constexpr double MostNetworkTimeRatio = 1.05;
constexpr double MostNetworkCpuShare = 0.02;
constexpr long MostNetworkRssKb = 100 * 1024;
constexpr double MostScaleTimeRatio = 1.05;
constexpr double MostScaleFirstFramesMs = 1500;
constexpr double MostGapMs = 50;
constexpr int WaitAfterP = 2000;
constexpr int WaitForAcceptance = 5000;

// How the instruments are reached: through the port map, or each behind its own device server port.
enum class Reach { PortMap, Rfc2217, RawTcp };

qint64 monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

QByteArray frame(char command) {
    return QByteArray("\x02") + command + "0\x04";
}

struct Run {
    int exitStatus = -1;
    double wallSeconds = 0;
    double cpuSeconds = 0;
    long peakRssKb = 0;
    int accepted = 0;
    int exact = 0;
    double slowestLineRate = 0; // bytes/s of the file text at the slowest instrument
    double largestGapMs = 0;    // the longest an instrument's line ran empty before the file was done
    QString lastLine;           // the program's, on standard error
    // The instrument's waits, the shortest of all instruments, and how many were short.
    double shortestPToDataMs = 1e9;
    double shortestDataToPlusMs = 1e9;
    int shortWaits = 0;
    // With --scale: the first and the last instrument's "P" frame after the program's start, and the
    // verdicts of those that did not accept.
    double firstPMs = 0;
    double lastPMs = 0;
    QStringList notAccepted;
};

struct Started {
    pid_t pid = 0;
    qint64 startNs = 0;
};

// Starts `program` with `arguments` and the environment plus CORVANE_PORT_MAP (unless null), standard
// output and error to files (standard output to `outPath` opened for writing only, which may be a
// pseudo-terminal).
Started spawnProgram(const QString &program, const QStringList &arguments, const QString &portMap,
                     const QString &outPath, const QString &errPath) {
    QList<QByteArray> argv8{QFile::encodeName(program)};
    for (const QString &argument : arguments)
        argv8 << argument.toLocal8Bit();
    std::vector<char *> argv;
    for (QByteArray &a : argv8)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    QList<QByteArray> env8;
    for (char **e = environ; *e; ++e) {
        const QByteArray entry(*e);
        if (!entry.startsWith("CORVANE_PORT_MAP=") && !entry.startsWith("DISPLAY=") &&
            !entry.startsWith("WAYLAND_DISPLAY=") && !entry.startsWith("QT_QPA_PLATFORM="))
            env8 << entry;
    }
    if (!portMap.isNull())
        env8 << "CORVANE_PORT_MAP=" + portMap.toLocal8Bit();
    std::vector<char *> envp;
    for (QByteArray &e : env8)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray out8 = QFile::encodeName(outPath);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out8.constData(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0600);
    const QByteArray err8 = QFile::encodeName(errPath);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err8.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    Started started;
    started.startNs = monotonicNs();
    const int spawned = posix_spawnp(&started.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        qFatal("cannot start %s", qPrintable(program));
    return started;
}

// Waits for the program; the kernel's figures for the child alone.
Run waitProgram(const Started &started) {
    Run run;
    int status = 0;
    rusage usage{};
    if (::wait4(started.pid, &status, 0, &usage) != started.pid)
        qFatal("lost the program");
    run.wallSeconds = double(monotonicNs() - started.startNs) * 1e-9;
    run.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    run.peakRssKb = usage.ru_maxrss;
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

Run spawnAndWait(const QString &program, const QStringList &arguments, const QString &portMap,
                 const QString &outPath, const QString &errPath) {
    return waitProgram(spawnProgram(program, arguments, portMap, outPath, errPath));
}

Run upload(const QString &program, const QString &hexPath, const QByteArray &file, int instruments,
           const QString &folder, Reach reach = Reach::PortMap) {
    QByteArray text = file;
    text.replace("\r", "").replace("\n", "");
    const QByteArray expected = frame('P') + text + frame('+') + frame('B') + frame('V');

    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::vector<std::unique_ptr<InstrumentSession>> sessions;
    std::vector<std::unique_ptr<InstrumentReader>> readers;
    QStringList map;
    QStringList arguments{QStringLiteral("upload"), QStringLiteral("--json")};
    for (int i = 0; i < instruments; ++i) {
        ptys.push_back(std::make_unique<PtyPair>());
        if (!ptys.back()->isValid())
            qFatal("cannot create a pseudo-terminal");
        sessions.push_back(std::make_unique<InstrumentSession>(InstrumentSession::Answer::CheckHex));
        InstrumentSession *session = sessions.back().get();
        readers.push_back(std::make_unique<InstrumentReader>(
            ptys.back()->masterFd(), LineRate,
            [session](const QByteArray &received, qsizetype from, qint64 atNs) {
                return session->feed(received.mid(from), atNs / 1000000).reply.value_or(QByteArray());
            }));
        map << QStringLiteral("%1=%2").arg(i + 1).arg(ptys.back()->slavePath());
        arguments << QStringLiteral("--port") << QStringLiteral("COM%1").arg(i + 1);
    }
    // One ser2net serves every instrument, each on its own port, as a lab's device servers would.
    Ser2netFixture server;
    if (reach != Reach::PortMap) {
        map.clear();
        arguments = QStringList{QStringLiteral("upload"), QStringLiteral("--json")};
        const Ser2netFixture::Mode mode =
            reach == Reach::Rfc2217 ? Ser2netFixture::Mode::Rfc2217 : Ser2netFixture::Mode::Raw;
        for (int i = 0; i < instruments; ++i) {
            server.add(mode, ptys[size_t(i)]->slavePath());
            arguments << QStringLiteral("--port") << server.address(i);
        }
        if (!server.start())
            qFatal("cannot start ser2net: %s", qPrintable(server.output()));
    }
    arguments << hexPath;

    const QString outPath = folder + QStringLiteral("/out-%1.jsonl").arg(instruments);
    const QString errPath = folder + QStringLiteral("/err-%1.txt").arg(instruments);
    Run run = spawnAndWait(program, arguments, map.join(QLatin1Char(',')), outPath, errPath);
    QFile err(errPath);
    if (err.open(QIODevice::ReadOnly))
        run.lastLine = QString::fromLocal8Bit(err.readAll()).trimmed().section(QLatin1Char('\n'), -1);

    run.slowestLineRate = LineRate * 10;
    for (int i = 0; i < instruments; ++i) {
        InstrumentReader &reader = *readers[size_t(i)];
        reader.waitFor(expected.size(), 2000);
        reader.stop();
        if (reader.received() == expected)
            ++run.exact;
        // The file text at this instrument: from the chunk after the "P" frame to the one with its last byte.
        const QList<InstrumentReader::Chunk> chunks = reader.chunks();
        const qsizetype first = frame('P').size();
        const qsizetype last = first + text.size() - 1;
        const auto [a, b] = InstrumentReader::chunksHolding(chunks, first, last);
        if (a >= 0 && b > a) {
            const double seconds = double(chunks[b].atNs - chunks[a].atNs) * 1e-9;
            run.slowestLineRate =
                std::min(run.slowestLineRate, double(chunks[b].endOffset - chunks[a].endOffset) / seconds);
            for (qsizetype i = a + 1; i <= b; ++i)
                run.largestGapMs = std::max(run.largestGapMs, double(chunks[i].idleBeforeNs) * 1e-6);
        }
        // From when the line had carried the frame or the file's last byte to when the next byte arrived.
        if (a >= 0 && b >= 0 && b + 1 < chunks.size()) {
            const double pToData =
                double(chunks[a].timeNs() - InstrumentReader::lineTimeNs(chunks, first - 1, LineRate)) * 1e-6;
            const double dataToPlus =
                double(chunks[b + 1].timeNs() - InstrumentReader::lineTimeNs(chunks, last, LineRate)) * 1e-6;
            run.shortestPToDataMs = std::min(run.shortestPToDataMs, pToData);
            run.shortestDataToPlusMs = std::min(run.shortestDataToPlusMs, dataToPlus);
            if (pToData < WaitAfterP || dataToPlus < WaitForAcceptance)
                ++run.shortWaits;
        } else {
            ++run.shortWaits;
        }
    }

    QFile out(outPath);
    if (out.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : out.readAll().split('\n')) {
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            if (event.value(QStringLiteral("event")).toString() == QLatin1String("verdict") &&
                event.value(QStringLiteral("accepted")).toBool())
                ++run.accepted;
        }
    }
    return run;
}

bool report(const char *title, const Run &run, int instruments, double mostCpuShare = MostCpuShare,
            bool gapTarget = true) {
    const double share = run.wallSeconds > 0 ? run.cpuSeconds / run.wallSeconds : 0;
    bool ok = run.exitStatus == 0 && run.accepted == instruments && run.exact == instruments;
    const auto mark = [&ok](bool met) {
        ok &= met;
        return met ? "" : "  MISSED";
    };
    std::printf("%s\n", title);
    std::printf("  exit status %d; accepted by %d of %d instruments; received exactly by %d\n",
                run.exitStatus, run.accepted, instruments, run.exact);
    std::printf("  last line: %s\n", qPrintable(run.lastLine));
    std::printf("  wall time %.2f s\n", run.wallSeconds);
    std::printf("  CPU %.3f s: %.3f%% of one core (target < %.0f%%)%s\n", run.cpuSeconds, 100.0 * share,
                100.0 * mostCpuShare, mark(share < mostCpuShare));
    std::printf("  the file text arrived at %.0f bytes/s at the slowest instrument (line: %.0f)\n",
                run.slowestLineRate, LineRate);
    if (gapTarget)
        std::printf(
            "  the longest an instrument's line ran empty before the file was done: %.1f ms (target <= "
            "%.0f)%s\n",
            run.largestGapMs, MostGapMs, mark(run.largestGapMs <= MostGapMs));
    std::printf(
        "  shortest \"P\" to data %.0f ms (target >= %d), last data to \"+\" %.0f ms (target >= %d)%s\n",
        run.shortestPToDataMs, WaitAfterP, run.shortestDataToPlusMs, WaitForAcceptance,
        mark(run.shortWaits == 0));
    std::printf("  peak RSS %.1f MB\n\n", double(run.peakRssKb) / 1024.0);
    std::fflush(stdout);
    return ok;
}

// Many instruments on one thread, each reading its pty's master like a 9600-baud line: an idle line waits
// (in one epoll set) for its next byte, a busy one takes what the line carried since the last look, every
// few milliseconds. Each checks the upload with its own session and answers the "V" frame with "V1.0"
// only when it got exactly what was sent, "E not exact" otherwise.
class ManyInstruments {
public:
    ManyInstruments(int count, QByteArray expected) : m_expected(std::move(expected)) {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < count; ++i) {
            m_ptys.push_back(std::make_unique<PtyPair>());
            if (!m_ptys.back()->isValid())
                qFatal("cannot create pseudo-terminal %d of %d", i + 1, count);
            m_lines.emplace_back();
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = uint32_t(i);
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_ptys.back()->masterFd(), &event);
        }
        m_thread = std::thread([this] { run(); });
    }
    ~ManyInstruments() {
        stop();
        ::close(m_epoll);
    }
    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    QString slavePath(int i) const { return m_ptys[size_t(i)]->slavePath(); }
    const QByteArray &received(int i) const { return m_lines[size_t(i)].received; }
    // When the first byte (the "P" frame) arrived, by the monotonic clock; 0 when none came.
    qint64 firstByteNs(int i) const { return m_lines[size_t(i)].firstByteNs; }

private:
    static constexpr qint64 SliceNs = 10'000'000;

    struct Line {
        QByteArray received;
        qint64 firstByteNs = 0;
        bool busy = false;
        double credit = 0;
        qint64 lastNs = 0;
        bool answered = false;
    };

    void watch(size_t i, bool readable) {
        epoll_event event{};
        event.events = readable ? uint32_t(EPOLLIN) : 0u;
        event.data.u32 = uint32_t(i);
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_ptys[i]->masterFd(), &event);
    }

    void take(size_t i, const char *bytes, qsizetype n) {
        Line &line = m_lines[i];
        line.received.append(bytes, n);
        if (line.answered || !line.received.endsWith(frame('V')))
            return;
        line.answered = true;
        m_ptys[i]->write(line.received == m_expected ? QByteArray("\x02V1.0\x04")
                                                     : QByteArray("\x02"
                                                                  "E not exact\x04"));
    }

    void run() {
        std::vector<epoll_event> events(1024);
        char buffer[4096];
        qint64 nextSlice = monotonicNs() + SliceNs;
        while (!m_stop) {
            const qint64 waitMs = std::max<qint64>(0, (nextSlice - monotonicNs()) / 1'000'000);
            const qint64 waitedBefore = SchedClock::waitedNs();
            const int n =
                ::epoll_wait(m_epoll, events.data(), int(events.size()), int(std::min<qint64>(waitMs, 20)));
            // An idle line starts carrying when its byte arrived: when this thread woke, less its own wait
            // for a processor.
            const qint64 arrived = monotonicNs() - std::max<qint64>(0, SchedClock::waitedNs() - waitedBefore);
            for (int e = 0; e < n; ++e) {
                const size_t i = events[size_t(e)].data.u32;
                Line &line = m_lines[i];
                line.busy = true;
                line.credit = 0;
                line.lastNs = arrived;
                if (line.firstByteNs == 0)
                    line.firstByteNs = arrived;
                watch(i, false);
            }
            const qint64 now = monotonicNs();
            if (now < nextSlice)
                continue;
            nextSlice = std::max(nextSlice + SliceNs, now + 1'000'000);
            for (size_t i = 0; i < m_lines.size(); ++i) {
                Line &line = m_lines[i];
                if (!line.busy)
                    continue;
                line.credit += double(now - line.lastNs) * 1e-9 * LineRate;
                line.lastNs = now;
                const int want = int(std::min(line.credit, double(sizeof buffer)));
                if (want < 1)
                    continue;
                // A pty hands its backlog over in pieces.
                ssize_t got = 0;
                while (got < want) {
                    const ssize_t more = ::read(m_ptys[i]->masterFd(), buffer + got, size_t(want - got));
                    if (more <= 0)
                        break;
                    got += more;
                }
                if (got > 0) {
                    take(i, buffer, got);
                    line.credit -= double(got);
                }
                if (got < want) {
                    // Nothing more queued: idle until the next byte.
                    line.busy = false;
                    line.credit = 0;
                    watch(i, true);
                }
            }
        }
    }

    QByteArray m_expected;
    int m_epoll = -1;
    std::vector<std::unique_ptr<PtyPair>> m_ptys;
    std::vector<Line> m_lines;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

Run scaleUpload(const QString &program, const QString &hexPath, const QByteArray &file, int instruments,
                const QString &folder) {
    QByteArray text = file;
    text.replace("\r", "").replace("\n", "");
    const QByteArray expected = frame('P') + text + frame('+') + frame('B') + frame('V');
    ManyInstruments rig(instruments, expected);
    QStringList map;
    QStringList arguments{QStringLiteral("upload"), QStringLiteral("--json")};
    for (int i = 0; i < instruments; ++i) {
        map << QStringLiteral("%1=%2").arg(i + 1).arg(rig.slavePath(i));
        arguments << QStringLiteral("--port") << QStringLiteral("COM%1").arg(i + 1);
    }
    arguments << hexPath;
    const QString outPath = folder + QStringLiteral("/scale-out-%1.jsonl").arg(instruments);
    const QString errPath = folder + QStringLiteral("/scale-err-%1.txt").arg(instruments);
    const Started started = spawnProgram(program, arguments, map.join(QLatin1Char(',')), outPath, errPath);
    Run run = waitProgram(started);
    // What the last write put in flight is read within the epoll loop's next turns.
    QThread::msleep(200);
    rig.stop();
    QFile err(errPath);
    if (err.open(QIODevice::ReadOnly))
        run.lastLine = QString::fromLocal8Bit(err.readAll()).trimmed().section(QLatin1Char('\n'), -1);
    run.firstPMs = 1e12;
    for (int i = 0; i < instruments; ++i) {
        if (rig.received(i) == expected)
            ++run.exact;
        if (rig.firstByteNs(i) > 0) {
            const double ms = double(rig.firstByteNs(i) - started.startNs) * 1e-6;
            run.firstPMs = std::min(run.firstPMs, ms);
            run.lastPMs = std::max(run.lastPMs, ms);
        }
    }
    QFile out(outPath);
    if (out.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : out.readAll().split('\n')) {
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            const QString kind = event.value(QStringLiteral("event")).toString();
            if (kind == QLatin1String("verdict") && event.value(QStringLiteral("accepted")).toBool())
                ++run.accepted;
            else if (kind == QLatin1String("verdict") || kind == QLatin1String("failure"))
                run.notAccepted << QString::fromUtf8(line);
        }
    }
    return run;
}

bool scale(const QString &program, const QString &hexPath, const QByteArray &file, const QList<int> &counts,
           const QString &folder) {
    std::printf("All instruments in this process, on one thread; the program paces each line itself.\n\n");
    std::fflush(stdout);
    bool ok = true;
    double oneSeconds = 0;
    for (const int count : counts) {
        const Run run = scaleUpload(program, hexPath, file, count, folder);
        std::printf("%d instrument%s at once:\n", count, count == 1 ? "" : "s");
        std::printf("  exit status %d; accepted by %d of %d instruments; received exactly by %d\n",
                    run.exitStatus, run.accepted, count, run.exact);
        std::printf("  last line: %s\n", qPrintable(run.lastLine));
        std::printf("  wall time %.2f s; CPU %.3f s (%.4f s per instrument); peak RSS %.1f MB\n",
                    run.wallSeconds, run.cpuSeconds, run.cpuSeconds / count, double(run.peakRssKb) / 1024.0);
        std::printf(
            "  the \"P\" frame came %.0f ms after the start at the first instrument, %.0f ms at the last "
            "(target <= %.0f)%s\n",
            run.firstPMs, run.lastPMs, MostScaleFirstFramesMs,
            run.lastPMs <= MostScaleFirstFramesMs ? "" : "  MISSED");
        for (const QString &line : run.notAccepted.mid(0, 5))
            std::printf("  not accepted: %s\n", qPrintable(line));
        bool met = run.exitStatus == 0 && run.accepted == count && run.exact == count &&
                   run.lastPMs <= MostScaleFirstFramesMs;
        if (oneSeconds == 0)
            oneSeconds = run.wallSeconds;
        const double ratio = oneSeconds > 0 ? run.wallSeconds / oneSeconds : 0;
        met &= ratio <= MostScaleTimeRatio;
        std::printf("  %.3f times as long as %d (target <= %.2f)%s\n\n", ratio, counts.constFirst(),
                    MostScaleTimeRatio, met ? "" : "  MISSED");
        std::fflush(stdout);
        ok &= met;
    }
    std::printf("%s\n", ok ? "ok" : "FAILED");
    return ok;
}

// The instrument's waits over many uploads of a one-line file, some instruments at a time.
bool waits(const QString &program, const QString &folder, int runs, int instruments, int busyLoops) {
    const QByteArray file = HexGen::file(1);
    const QString hexPath = folder + QStringLiteral("/one-line.hex");
    {
        QFile out(hexPath);
        if (!out.open(QIODevice::WriteOnly) || out.write(file) != file.size())
            qFatal("cannot write %s", qPrintable(hexPath));
    }
    std::printf("%d runs of %d instruments at once, %d busy loop%s beside them.\n", runs, instruments,
                busyLoops, busyLoops == 1 ? "" : "s");
    double shortestP = 1e9, shortestPlus = 1e9;
    int uploads = 0, shortWaits = 0, failed = 0;
    for (int r = 0; r < runs; ++r) {
        const Run run = upload(program, hexPath, file, instruments, folder);
        uploads += instruments;
        shortWaits += run.shortWaits;
        failed += instruments - std::min(run.accepted, run.exact);
        shortestP = std::min(shortestP, run.shortestPToDataMs);
        shortestPlus = std::min(shortestPlus, run.shortestDataToPlusMs);
        std::printf("  run %d: shortest \"P\" to data %.1f ms, last data to \"+\" %.1f ms\n", r + 1,
                    run.shortestPToDataMs, run.shortestDataToPlusMs);
        std::fflush(stdout);
    }
    const bool ok = shortWaits == 0 && failed == 0;
    std::printf("%d uploads: shortest \"P\" to data %.1f ms (target >= %d), shortest last data to \"+\" "
                "%.1f ms (target >= %d); %d short, %d not accepted or not exact\n%s\n",
                uploads, shortestP, WaitAfterP, shortestPlus, WaitForAcceptance, shortWaits, failed,
                ok ? "ok" : "FAILED");
    return ok;
}

// One upload through the program and the same file through `pv -q -L 960`, at the same time, each to
// an identical instrument reading its pseudo-terminal at 960 bytes/s.
bool versusPv(const QString &program, const QString &folder, int records) {
    const QByteArray file = HexGen::file(records);
    const QString hexPath = folder + QStringLiteral("/versus-pv.hex");
    {
        QFile out(hexPath);
        if (!out.open(QIODevice::WriteOnly) || out.write(file) != file.size())
            qFatal("cannot write %s", qPrintable(hexPath));
    }
    std::printf("Side by side: corvane upload and pv -q -L 960, %lld bytes each, at the same time.\n",
                qint64(file.size()));
    std::fflush(stdout);
    PtyPair pvLine;
    if (!pvLine.isValid())
        qFatal("cannot create a pseudo-terminal");
    InstrumentReader pvInstrument(pvLine.masterFd(), LineRate);
    const Started pv = spawnProgram(
        QStringLiteral("pv"), {QStringLiteral("-q"), QStringLiteral("-L"), QStringLiteral("960"), hexPath},
        QString(), pvLine.slavePath(), folder + QStringLiteral("/pv-err.txt"));
    const Run corvane = upload(program, hexPath, file, 1, folder);
    const Run pvRun = waitProgram(pv);
    pvInstrument.waitFor(file.size(), 3000);
    pvInstrument.stop();
    const bool pvExact = pvInstrument.received() == file;
    bool ok = report("corvane upload:", corvane, 1);
    std::printf("pv -q -L 960:\n  exit status %d; received exactly: %s\n  wall time %.2f s\n  CPU %.3f s\n\n",
                pvRun.exitStatus, pvExact ? "yes" : "NO", pvRun.wallSeconds, pvRun.cpuSeconds);
    const bool met = corvane.cpuSeconds <= pvRun.cpuSeconds;
    std::printf("corvane's CPU %.3f s against pv's %.3f s: %.2f times (target <= 1)%s\n", corvane.cpuSeconds,
                pvRun.cpuSeconds, pvRun.cpuSeconds > 0 ? corvane.cpuSeconds / pvRun.cpuSeconds : 0,
                met ? "" : "  MISSED");
    std::fflush(stdout);
    return ok && met && pvRun.exitStatus == 0 && pvExact;
}

// 1, 8 and 32 instruments (or the counts asked for), each behind its own device server port.
bool network(const QString &program, const QString &hexPath, const QByteArray &file, const QList<int> &counts,
             Reach reach, const QString &folder) {
    std::printf("Each instrument behind its own port of one ser2net on 127.0.0.1 (%s).\n\n",
                reach == Reach::Rfc2217 ? "RFC 2217" : "raw TCP");
    std::fflush(stdout);
    bool ok = true;
    double oneSeconds = 0;
    for (const int count : counts) {
        const Run run = upload(program, hexPath, file, count, folder, reach);
        const QByteArray title =
            QByteArray::number(count) + (count == 1 ? " instrument:" : " instruments at once:");
        // A device server's own buffers stand between its line and this program's pace.
        ok &= report(title.constData(), run, count, MostNetworkCpuShare, false);
        if (oneSeconds == 0)
            oneSeconds = run.wallSeconds;
        const double ratio = oneSeconds > 0 ? run.wallSeconds / oneSeconds : 0;
        std::printf("  %.3f times as long as %d (target <= %.2f); peak RSS target < %ld MB\n\n", ratio,
                    counts.constFirst(), MostNetworkTimeRatio, MostNetworkRssKb / 1024);
        ok &= ratio <= MostNetworkTimeRatio && run.peakRssKb < MostNetworkRssKb;
    }
    std::printf("%s\n", ok ? "ok" : "FAILED");
    return ok;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Times corvane upload to one instrument and to several at once, each at 960 bytes/s."));
    parser.addHelpOption();
    const QCommandLineOption programOption(
        QStringLiteral("program"),
        QStringLiteral("The corvane program (default: ../corvane beside this one)."), QStringLiteral("path"),
        QCoreApplication::applicationDirPath() + QStringLiteral("/../corvane"));
    const QCommandLineOption instrumentsOption(QStringLiteral("instruments"),
                                               QStringLiteral("How many at once (default 4)."),
                                               QStringLiteral("n"), QStringLiteral("4"));
    const QCommandLineOption recordsOption(
        QStringLiteral("records"), QStringLiteral("16-byte records in the file (default 227: 10 KB)."),
        QStringLiteral("n"), QStringLiteral("227"));
    const QCommandLineOption networkOption(
        QStringLiteral("network"),
        QStringLiteral("Each instrument behind its own port of a ser2net on 127.0.0.1."));
    const QCommandLineOption countsOption(
        QStringLiteral("counts"), QStringLiteral("With --network: how many at once (default 1,8,32)."),
        QStringLiteral("list"), QStringLiteral("1,8,32"));
    const QCommandLineOption rawOption(QStringLiteral("raw"),
                                       QStringLiteral("With --network: raw TCP rather than RFC 2217."));
    const QCommandLineOption pvRecordsOption(
        QStringLiteral("pv-records"),
        QStringLiteral("Records of the file sent side by side with pv (default 1741: 78 KB; 0: none)."),
        QStringLiteral("n"), QStringLiteral("1741"));
    const QCommandLineOption scaleOption(
        QStringLiteral("scale"), QStringLiteral("1, 64 and 1,000 instruments at once (or --counts)."));
    const QCommandLineOption waitsOption(QStringLiteral("waits"),
                                         QStringLiteral("The instrument's waits over many uploads."));
    const QCommandLineOption runsOption(QStringLiteral("runs"),
                                        QStringLiteral("With --waits: how many runs (default 10)."),
                                        QStringLiteral("n"), QStringLiteral("10"));
    const QCommandLineOption busyOption(QStringLiteral("busy"),
                                        QStringLiteral("Busy loops spinning beside (default 0)."),
                                        QStringLiteral("n"), QStringLiteral("0"));
    parser.addOptions({programOption, instrumentsOption, recordsOption, networkOption, countsOption,
                       rawOption, pvRecordsOption, scaleOption, waitsOption, runsOption, busyOption});
    parser.process(app);

    const QString program = QFileInfo(parser.value(programOption)).absoluteFilePath();
    if (!QFileInfo(program).isExecutable())
        qFatal("no program at %s", qPrintable(program));
    const int instruments = std::clamp(parser.value(instrumentsOption).toInt(), 2, 16);
    const int busyLoops = std::clamp(parser.value(busyOption).toInt(), 0, 16);
    const BusyLoops busy(busyLoops);
    if (busy.count() > 0)
        std::printf("%d busy loops spin beside the benchmark.\n", busy.count());
    if (parser.isSet(waitsOption)) {
        QTemporaryDir waitsDir;
        qputenv("XDG_STATE_HOME", QFile::encodeName(waitsDir.filePath(QStringLiteral("state"))));
        const int at = parser.isSet(instrumentsOption) ? instruments : 10;
        return waits(program, waitsDir.path(), std::clamp(parser.value(runsOption).toInt(), 1, 1000), at,
                     busyLoops)
                   ? 0
                   : 1;
    }
    QTemporaryDir dir;
    // The benchmark's uploads are recorded here, not in the record of whoever runs it.
    qputenv("XDG_STATE_HOME", QFile::encodeName(dir.filePath(QStringLiteral("state"))));
    const QByteArray file = HexGen::file(std::clamp(parser.value(recordsOption).toInt(), 1, 32000));
    const QString hexPath = dir.filePath(QStringLiteral("firmware.hex"));
    {
        QFile out(hexPath);
        if (!out.open(QIODevice::WriteOnly) || out.write(file) != file.size())
            qFatal("cannot write %s", qPrintable(hexPath));
    }
    std::printf("corvane upload --json of %s (%lld bytes); each instrument reads at %.0f bytes/s.\n\n",
                qPrintable(hexPath), qint64(file.size()), LineRate);
    std::fflush(stdout);

    if (parser.isSet(scaleOption)) {
        QList<int> counts;
        const QString list =
            parser.isSet(countsOption) ? parser.value(countsOption) : QStringLiteral("1,64,1000");
        for (const QString &count : list.split(QLatin1Char(','), Qt::SkipEmptyParts))
            counts << std::clamp(count.toInt(), 1, 4000);
        return scale(program, hexPath, file, counts, dir.path()) ? 0 : 1;
    }
    if (parser.isSet(networkOption)) {
        QList<int> counts;
        for (const QString &count : parser.value(countsOption).split(QLatin1Char(','), Qt::SkipEmptyParts))
            counts << std::clamp(count.toInt(), 1, 64);
        if (counts.isEmpty())
            qFatal("--counts needs at least one number");
        const Reach reach = parser.isSet(rawOption) ? Reach::RawTcp : Reach::Rfc2217;
        return network(program, hexPath, file, counts, reach, dir.path()) ? 0 : 1;
    }

    const Run one = upload(program, hexPath, file, 1, dir.path());
    bool ok = report("One instrument:", one, 1);
    const Run several = upload(program, hexPath, file, instruments, dir.path());
    const QByteArray title = QByteArray::number(instruments) + " instruments at once:";
    ok &= report(title.constData(), several, instruments);

    const double ratio = one.wallSeconds > 0 ? several.wallSeconds / one.wallSeconds : 0;
    std::printf("%d instruments take %.3f times as long as one (target < %.1f)%s\n\n", instruments, ratio,
                MostTimeRatio, ratio < MostTimeRatio ? "" : "  MISSED");
    ok &= ratio < MostTimeRatio;
    if (const int pvRecords = parser.value(pvRecordsOption).toInt(); pvRecords > 0)
        ok &= versusPv(program, dir.path(), std::clamp(pvRecords, 1, 32000));
    std::printf("%s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
