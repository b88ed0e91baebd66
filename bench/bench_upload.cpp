// Uploads through the real serial control (MSComm over QSerialPort) to a pseudo-terminal and prints what
// the line saw: characters per second through Output with a reader that takes everything at once; at
// a 9600-baud reader (960 bytes per second), the rate achieved and the largest gap on the line; and
// the CPU time of the program's thread over a whole download at line rate, waits included.
//
//   corvane-bench-upload [--seconds N] [--records N]

#include "commandframes.h"
#include "delayms.h"
#include "hexdownload.h"
#include "hexgen.h"
#include "mscomm.h"
#include "ptypair.h"
#include "timerhost.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <poll.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

constexpr double LineRate = 960; // 9600 baud, 8N1
// The line-rate reader takes what the line would have carried every this often.
constexpr qint64 SliceNs = 5'000'000;

qint64 monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

qint64 threadCpuNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

QByteArray frame(char command) {
    return QByteArray("\x02") + command + "0\x04";
}

QString grouped(qint64 n) {
    QString digits = QString::number(n);
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    return digits;
}

// The instrument's side, on a thread of its own so that the program's thread is measured alone.
// Reads everything at once (rate 0), or plays a line of the given rate: every slice it takes what the
// line would have carried since the last one, so the pty fills up and holds the writer back. A line
// that finds nothing to send stands idle and banks no time; those idle stretches are the gaps. A
// reader woken late only catches up, as a line with data queued loses nothing. Answers "V" with "V1.0".
class InstrumentReader {
public:
    struct Chunk {
        qint64 atNs;
        qsizetype endOffset; // bytes received up to and including this chunk
        qint64 idleBeforeNs; // how long the line stood idle for want of data before this chunk
    };

    InstrumentReader(int masterFd, double rate) : m_fd(masterFd), m_rate(rate) {}
    ~InstrumentReader() { stop(); }

    void start() {
        m_thread = std::thread([this] { run(); });
    }
    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    bool sawV() const { return m_vAtNs.load() != 0; }
    qint64 vAtNs() const { return m_vAtNs.load(); }

    // Only after stop().
    const QByteArray &received() const { return m_received; }
    const QList<Chunk> &chunks() const { return m_chunks; }

private:
    void take(const char *bytes, qsizetype n, qint64 atNs, qint64 idleBeforeNs) {
        m_received.append(bytes, n);
        m_chunks.append({atNs, m_received.size(), idleBeforeNs});
        if (!sawV() && m_received.endsWith(frame('V'))) {
            m_vAtNs = atNs;
            const QByteArray reply("\x02V1.0\x04");
            [[maybe_unused]] const ssize_t written = ::write(m_fd, reply.constData(), size_t(reply.size()));
        }
    }

    void run() {
        char buffer[65536];
        double credit = 0;
        qint64 next = monotonicNs();
        qint64 last = next;
        qint64 idleSince = 0;
        while (!m_stop) {
            if (m_rate <= 0) {
                pollfd pfd{m_fd, POLLIN, 0};
                if (::poll(&pfd, 1, 20) <= 0)
                    continue;
                const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
                if (n > 0)
                    take(buffer, n, monotonicNs(), 0);
                continue;
            }
            next += SliceNs;
            const timespec at{time_t(next / 1'000'000'000), long(next % 1'000'000'000)};
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            const qint64 now = monotonicNs();
            credit += double(now - last) * 1e-9 * m_rate;
            last = now;
            const int want = int(std::min(credit, double(sizeof buffer)));
            if (want < 1)
                continue;
            const ssize_t n = std::max<ssize_t>(0, ::read(m_fd, buffer, size_t(want)));
            if (n > 0) {
                take(buffer, n, now, idleSince ? now - idleSince : 0);
                idleSince = 0;
            }
            credit -= double(n);
            if (n < want) {
                // Nothing more queued: the line stands idle from here on.
                credit = 0;
                if (!idleSince)
                    idleSince = now;
            }
        }
    }

    int m_fd;
    double m_rate;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_vAtNs{0};
    QByteArray m_received;
    QList<Chunk> m_chunks;
};

// Notes when the sending pass starts (the bar's maximum is set just before it) and ends.
class BenchHost : public TimerHost {
public:
    qint64 sendingStartNs = 0;
    qint64 sendingEndNs = 0;
    qint64 sendingStartCpuNs = 0;
    qint64 sendingEndCpuNs = 0;
    qint64 timer1StartNs = 0;

    void setProgressBarMax(int max) override {
        TimerHost::setProgressBarMax(max);
        sendingStartNs = monotonicNs();
        sendingStartCpuNs = threadCpuNs();
    }
    void setLabel2Caption(const QString &caption) override {
        TimerHost::setLabel2Caption(caption);
        if (caption.startsWith(QLatin1String("Waiting"))) {
            sendingEndNs = monotonicNs();
            sendingEndCpuNs = threadCpuNs();
        }
    }
    void setTimer1Enabled(bool enabled) override {
        TimerHost::setTimer1Enabled(enabled);
        if (enabled)
            timer1StartNs = monotonicNs();
    }
};

struct Run {
    bool streamExact = false;
    qsizetype characters = 0; // of the file, line ends left out
    double sendingSeconds = 0;
    double sendingCpuSeconds = 0;
    double fractionOfLineRate = 0;
    double largestGapMs = 0;
    double largestReadIntervalMs = 0; // the reader's own wake-ups, for judging the gap figure
    double wallSeconds = 0;
    double cpuSeconds = 0;
    double lastCharacterHandedOverS = 0; // since the download started
    double lastCharacterOnLineS = 0;
    double vFrameLateS = 0; // from the program sending it to the line carrying it
    QString verdict;
};

Run upload(const QByteArray &file, double rate) {
    Run run;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench.hex"));
    {
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(file) != file.size())
            qFatal("cannot write %s", qPrintable(path));
    }
    QByteArray sent = file;
    sent.replace("\r", "").replace("\n", "");
    run.characters = sent.size();
    const QByteArray expected = frame('P') + sent + frame('+') + frame('B') + frame('V');

    PtyPair pty;
    if (!pty.isValid())
        qFatal("cannot create a pseudo-terminal");
    const PortMapGuard map(QStringLiteral("1=") + pty.slavePath());
    InstrumentReader reader(pty.masterFd(), rate);
    reader.start();

    MSComm comm;
    ReplyState replies;
    QObject::connect(&comm, &MSComm::OnComm, [&] { MSComm1_OnComm(comm, replies); });
    BenchHost host;
    HexDownload download(host, comm, replies);
    bool verdictGiven = false;
    host.onTimer1 = [&] {
        download.Timer1_Timer();
        verdictGiven = true;
    };
    host.scripted.files = {path};

    const qint64 startNs = monotonicNs();
    const qint64 cpuStartNs = threadCpuNs();
    download.DownloadHexFile(1);
    // The whole download: until the verdict and until the line has carried the last frame.
    while (!verdictGiven || !reader.sawV()) {
        letEventsThrough(50);
        if (monotonicNs() - startNs > qint64(600) * 1'000'000'000)
            qFatal("the download did not finish in ten minutes");
    }
    const qint64 endNs = std::max(monotonicNs(), reader.vAtNs());
    run.cpuSeconds = double(threadCpuNs() - cpuStartNs) * 1e-9;
    run.wallSeconds = double(endNs - startNs) * 1e-9;
    reader.stop();

    run.streamExact = reader.received() == expected;
    run.sendingSeconds = double(host.sendingEndNs - host.sendingStartNs) * 1e-9;
    run.sendingCpuSeconds = double(host.sendingEndCpuNs - host.sendingStartCpuNs) * 1e-9;
    run.verdict = host.scripted.boxes.isEmpty() ? QStringLiteral("none") : host.scripted.boxes[0].caption;
    run.vFrameLateS = double(reader.vAtNs() - host.timer1StartNs) * 1e-9;
    run.lastCharacterHandedOverS = double(host.sendingEndNs - startNs) * 1e-9;

    // The stream: from the chunk holding the first character of the file to the one holding its last.
    const qsizetype first = frame('P').size();
    const qsizetype last = first + sent.size() - 1;
    const QList<InstrumentReader::Chunk> &chunks = reader.chunks();
    qsizetype a = 0;
    while (a < chunks.size() && chunks[a].endOffset <= first)
        ++a;
    qsizetype b = a;
    while (b < chunks.size() && chunks[b].endOffset <= last)
        ++b;
    if (b >= chunks.size() || sent.isEmpty())
        return run;
    qint64 largestGap = 0;
    qint64 largestInterval = 0;
    for (qsizetype i = a + 1; i <= b; ++i) {
        largestGap = std::max(largestGap, chunks[i].idleBeforeNs);
        largestInterval = std::max(largestInterval, chunks[i].atNs - chunks[i - 1].atNs);
    }
    run.largestGapMs = double(largestGap) * 1e-6;
    run.largestReadIntervalMs = double(largestInterval) * 1e-6;
    run.lastCharacterOnLineS = double(chunks[b].atNs - startNs) * 1e-9;
    if (rate > 0 && b > a) {
        // What the first chunk held may have waited for the line; what followed came at the line's pace.
        const double bytesAfterFirst = double(last + 1 - chunks[a].endOffset);
        const double seconds = double(chunks[b].atNs - chunks[a].atNs) * 1e-9;
        run.fractionOfLineRate = bytesAfterFirst / seconds / rate;
    }
    return run;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Uploads through the serial control to a pseudo-terminal."));
    parser.addHelpOption();
    const QCommandLineOption seconds(QStringLiteral("seconds"),
                                     QStringLiteral("Length of the stream at line rate (default 30)."),
                                     QStringLiteral("s"), QStringLiteral("30"));
    const QCommandLineOption records(
        QStringLiteral("records"),
        QStringLiteral("Records of 32 bytes in the unthrottled file (default 20000)."), QStringLiteral("n"),
        QStringLiteral("20000"));
    parser.addOptions({seconds, records});
    parser.process(app);
    const double lineSeconds = std::max(1.0, parser.value(seconds).toDouble());
    const int unthrottledRecords = std::clamp(parser.value(records).toInt(), 1, 32000);

    std::printf("Uploads through MSComm (QSerialPort) to a pseudo-terminal; each run is a whole download,\n"
                "with its waits of 500, 2000 and 5000 ms.\n\n");
    std::fflush(stdout);

    // 1. Nothing holds the writer back but Output itself.
    const Run fast = upload(HexGen::file(unthrottledRecords, 32), 0);
    const double perSecond = double(fast.characters) / fast.sendingSeconds;
    std::printf(
        "unthrottled reader: %s characters through Output in %.3f s: %s characters/s (target >= 100,000)%s\n",
        qPrintable(grouped(fast.characters)), fast.sendingSeconds, qPrintable(grouped(qRound64(perSecond))),
        fast.streamExact ? "" : "  STREAM DIFFERS FROM THE FILE");
    std::fflush(stdout);

    // 2. A 9600-baud line: 16-byte records are 44 characters on the line.
    const int lineRecords = std::max(1, int(lineSeconds * LineRate / 44));
    const Run line = upload(HexGen::file(lineRecords, 16), LineRate);
    std::printf("%.0f B/s reader, %s characters (%.1f s of line): %.4f of the line rate (target >= 0.99), "
                "largest gap on the line %.1f ms (target <= 50; reads %.0f ms apart at most)%s\n",
                LineRate, qPrintable(grouped(line.characters)), double(line.characters) / LineRate,
                line.fractionOfLineRate, line.largestGapMs, line.largestReadIntervalMs,
                line.streamExact ? "" : "  STREAM DIFFERS FROM THE FILE");
    std::printf(
        "CPU of the program's thread over the whole download at line rate: %.3f s in %.1f s: %.2f%% of one "
        "core (target < 5%%)\n",
        line.cpuSeconds, line.wallSeconds, 100.0 * line.cpuSeconds / line.wallSeconds);
    // Only a file larger than the pty's buffer keeps the sending pass waiting for the line.
    if (line.sendingSeconds >= 1)
        std::printf(
            "  of which the sending pass, held back by the line for %.1f s: %.3f s, %.2f%% of one core\n",
            line.sendingSeconds, line.sendingCpuSeconds,
            100.0 * line.sendingCpuSeconds / line.sendingSeconds);
    std::printf(
        "\nAt line rate the pty holds what the line has not carried yet: the last character was handed over "
        "at %.1f s\nand carried at %.1f s; the \"V\" frame reached the line %.1f s after it was sent; "
        "verdict: %s.\n",
        line.lastCharacterHandedOverS, line.lastCharacterOnLineS, line.vFrameLateS, qPrintable(line.verdict));
    return fast.streamExact && line.streamExact ? 0 : 1;
}
