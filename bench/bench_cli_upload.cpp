// `corvane upload` from a terminal: one instrument, then several at once on the program's one event loop,
// each instrument on a pseudo-terminal read like a 9600-baud line (960 bytes/s) and checking what it
// gets as Intel HEX. The program runs as a process of its own, with no display; its wall time runs from
// its start to its exit, and its CPU is the kernel's count for the whole process.
//
//   corvane-bench-cli [--program PATH] [--instruments 4] [--records 227]
//   corvane-bench-cli --network [--counts 1,8,32] [--raw] [--program PATH] [--records 227]
//
// Exits non-zero when a verdict is not "accepted", an instrument did not receive the file exactly, or a
// target is missed: several instruments take less than 1.2 times as long as one, and the program uses
// less than 1% of one core.
//
// With --network every instrument sits behind its own port of a ser2net on 127.0.0.1 (RFC 2217, or raw
// TCP with --raw), which the program reaches by address. Targets there: each count takes at most 1.05
// times as long as one instrument, the program uses less than 2% of one core at the largest count, and
// its peak RSS stays under 100 MB.

#include "hexgen.h"
#include "instrumentreader.h"
#include "instrumentsession.h"
#include "ptypair.h"
#include "ser2netfixture.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <vector>

extern char **environ;

namespace {

constexpr double LineRate = 960; // 9600 baud, 8N1
constexpr double MostTimeRatio = 1.2;
constexpr double MostCpuShare = 0.01;
constexpr double MostNetworkTimeRatio = 1.05;
constexpr double MostNetworkCpuShare = 0.02;
constexpr long MostNetworkRssKb = 100 * 1024;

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
    QString lastLine;           // the program's, on standard error
};

// Starts `program` with `arguments` and the environment plus CORVANE_PORT_MAP, standard output and
// error to files, and waits for it; the kernel's figures for the child alone.
Run spawnAndWait(const QString &program, const QStringList &arguments, const QString &portMap,
                 const QString &outPath, const QString &errPath) {
    Run run;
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
    env8 << "CORVANE_PORT_MAP=" + portMap.toLocal8Bit();
    std::vector<char *> envp;
    for (QByteArray &e : env8)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray out8 = QFile::encodeName(outPath);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out8.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const QByteArray err8 = QFile::encodeName(errPath);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err8.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const qint64 startNs = monotonicNs();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        qFatal("cannot start %s", qPrintable(program));
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid)
        qFatal("lost the program");
    run.wallSeconds = double(monotonicNs() - startNs) * 1e-9;
    run.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    run.peakRssKb = usage.ru_maxrss;
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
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

bool report(const char *title, const Run &run, int instruments, double mostCpuShare = MostCpuShare) {
    const double share = run.wallSeconds > 0 ? run.cpuSeconds / run.wallSeconds : 0;
    std::printf("%s\n", title);
    std::printf("  exit status %d; accepted by %d of %d instruments; received exactly by %d\n",
                run.exitStatus, run.accepted, instruments, run.exact);
    std::printf("  last line: %s\n", qPrintable(run.lastLine));
    std::printf("  wall time %.2f s\n", run.wallSeconds);
    std::printf("  CPU %.3f s: %.3f%% of one core (target < %.0f%%)\n", run.cpuSeconds, 100.0 * share,
                100.0 * mostCpuShare);
    std::printf("  the file text arrived at %.0f bytes/s at the slowest instrument (line: %.0f)\n",
                run.slowestLineRate, LineRate);
    std::printf("  peak RSS %.1f MB\n\n", double(run.peakRssKb) / 1024.0);
    std::fflush(stdout);
    return run.exitStatus == 0 && run.accepted == instruments && run.exact == instruments &&
           share < mostCpuShare;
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
        ok &= report(title.constData(), run, count, MostNetworkCpuShare);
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
    parser.addOptions(
        {programOption, instrumentsOption, recordsOption, networkOption, countsOption, rawOption});
    parser.process(app);

    const QString program = QFileInfo(parser.value(programOption)).absoluteFilePath();
    if (!QFileInfo(program).isExecutable())
        qFatal("no program at %s", qPrintable(program));
    const int instruments = std::clamp(parser.value(instrumentsOption).toInt(), 2, 16);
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
    std::printf("%d instruments take %.3f times as long as one (target < %.1f)\n", instruments, ratio,
                MostTimeRatio);
    ok &= ratio < MostTimeRatio;
    std::printf("%s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
