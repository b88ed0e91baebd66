// corvane-instrument: plays the instrument on a pseudo-terminal, so an upload can run without hardware.

#include "hexgen.h"
#include "instrumentsession.h"
#include "ptyline.h"
#include "schedclock.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>
#include <poll.h>

namespace {

// With --once, how long to wait for the program to close its port after the reply.
constexpr qint64 LingerMs = 10000;
// A line-rate reader reads this often; the pty fills up in between and holds the writer back.
constexpr qint64 SliceMs = 10;
constexpr int ReadChunk = 4096;

volatile std::sig_atomic_t g_stop = 0;

void requestStop(int) {
    g_stop = 1;
}

void say(const QString &line) {
    std::fputs(line.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void say(const QStringList &lines) {
    for (const QString &line : lines)
        say(line);
}

[[noreturn]] void fail(const QString &message) {
    std::fprintf(stderr, "corvane-instrument: %s\n", message.toLocal8Bit().constData());
    std::exit(2);
}

bool writeFile(const QString &path, const QByteArray &bytes) {
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

struct Options {
    QString link;
    QString dump;
    InstrumentSession::Answer answer = InstrumentSession::Answer::CheckHex;
    qint64 replyDelayMs = 0;
    double rate = 0; // bytes per second; 0 reads as fast as the line delivers
    bool once = false;
};

class Clock {
public:
    qint64 ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     m_start)
            .count();
    }
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

int run(const Options &options) {
    PtyLine line;
    QString error;
    if (!line.create(&error))
        fail(error);
    if (!options.link.isEmpty() && !line.linkAt(options.link, &error))
        fail(error);

    // Signals stay blocked except inside ppoll, so a stop request always ends the wait at once and the
    // link is removed on the way out.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stopSignals, sig);
        struct sigaction action {};
        action.sa_handler = requestStop;
        sigaction(sig, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t waitMask;
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);

    say(options.link.isEmpty() ? QStringLiteral("ready %1").arg(line.slavePath())
                               : QStringLiteral("ready %1 -> %2").arg(options.link, line.slavePath()));

    InstrumentSession session(options.answer);
    const Clock clock;
    std::optional<QByteArray> reply;
    qint64 replyAt = 0;
    std::optional<qint64> finishAt;
    qsizetype dumped = -1;
    QString settings;

    const auto dump = [&] {
        if (!options.dump.isEmpty() && !writeFile(options.dump, session.uploadBytes()))
            say(QStringLiteral("cannot write %1").arg(options.dump));
        dumped = session.uploadBytes().size();
    };

    // How long this program waited for a processor after the last wait ended: what it reads then came
    // that much earlier than it could look. Taken off the times of what it reads, so the waits it reports
    // are the line's, not this program's on a busy machine.
    qint64 lateMs = 0;

    // Reads at most maxBytes of data, taking any settings packets on the way; returns the data's size.
    const auto readLine = [&](int maxBytes) -> qsizetype {
        for (;;) {
            const PtyLine::Read got = line.read(maxBytes);
            const qint64 at = clock.ms() - lateMs;
            if (got.failed)
                fail(QStringLiteral("reading the pseudo-terminal failed"));
            if (got.settingsChanged) {
                const bool idle = line.settingsAreIdle();
                if (!idle && !session.portOpen())
                    say(session.portOpened(at));
                else if (idle && session.portOpen())
                    say(session.portClosed(at));
                else if (idle)
                    // Set and put back before this look (a port test on a busy machine): the settings it
                    // had while open are gone, but it was opened.
                    say(QStringLiteral("open and close at %1ms").arg(at));
                const QString now = idle ? QString() : line.describeSettings();
                if (!now.isEmpty() && now != settings)
                    say(QStringLiteral("settings %1").arg(now));
                settings = now;
                continue;
            }
            if (got.data.isEmpty())
                return 0;
            const InstrumentSession::Output out = session.feed(got.data, at);
            say(out.events);
            if (out.uploadEnded) {
                dump();
                if (out.reply) {
                    reply = out.reply;
                    replyAt = at + options.replyDelayMs;
                } else if (options.once) {
                    finishAt = at + LingerMs;
                }
            }
            return got.data.size();
        }
    };

    // At a line rate the pty is read once a slice, for what the line carried since the last one. A line
    // with data queued loses nothing when we wake late; one that ran dry stands idle and banks no time,
    // and starts again with the first byte that arrives, which is read at once so its time is exact.
    const bool paced = options.rate > 0;
    bool lineIdle = true;
    double credit = 0;
    double creditAt = 0;
    qint64 nextSlice = 0;

    while (!g_stop) {
        const qint64 now = clock.ms();
        if (reply && now >= replyAt) {
            const QByteArray frame = *reply;
            reply.reset();
            say(line.write(frame) ? QStringLiteral("reply %1 at %2ms")
                                        .arg(QString::fromLatin1(frame.mid(1, frame.size() - 2)))
                                        .arg(clock.ms())
                                  : QStringLiteral("reply could not be written"));
            if (options.once)
                finishAt = clock.ms() + LingerMs;
        }
        if (finishAt && !reply && (!session.portOpen() || now >= *finishAt))
            break;

        qint64 timeout = -1;
        const auto wakeBy = [&](qint64 at) {
            const qint64 wait = std::max<qint64>(0, at - now);
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        };
        if (reply)
            wakeBy(replyAt);
        if (finishAt)
            wakeBy(*finishAt);
        if (paced && !lineIdle)
            wakeBy(nextSlice);
        pollfd pfd{line.masterFd(), short(paced && !lineIdle ? 0 : POLLIN), 0};
        timespec ts{};
        if (timeout >= 0) {
            ts.tv_sec = time_t(timeout / 1000);
            ts.tv_nsec = long(timeout % 1000) * 1000000L;
        }
        const qint64 waitedBefore = SchedClock::waitedNs();
        const int ready = ::ppoll(&pfd, 1, timeout >= 0 ? &ts : nullptr, &waitMask);
        lateMs = (SchedClock::waitedNs() - waitedBefore) / 1000000;

        const bool arrived = ready > 0 && (pfd.revents & POLLIN);
        if (!paced) {
            if (arrived)
                readLine(ReadChunk);
            continue;
        }
        if (lineIdle) {
            if (arrived && readLine(1) == 1) {
                lineIdle = false;
                credit = 0;
                creditAt = clock.seconds();
                nextSlice = clock.ms() + SliceMs;
            }
            continue;
        }
        if (clock.ms() < nextSlice)
            continue;
        nextSlice = std::max(nextSlice + SliceMs, clock.ms() + 1);
        const double t = clock.seconds();
        credit += (t - creditAt) * options.rate;
        creditAt = t;
        const int want = int(std::min(credit, double(ReadChunk)));
        if (want < 1)
            continue;
        const qsizetype got = readLine(want);
        credit -= double(got);
        lineIdle = got < want;
    }

    if (dumped != session.uploadBytes().size() && !session.uploadBytes().isEmpty())
        dump();
    line.unlink();
    if (g_stop)
        say(QStringLiteral("stopped"));
    return 0;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("corvane-instrument"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Plays the instrument on a pseudo-terminal: reads the \"P\" frame, the file text and the "
        "\"+\", \"B\", \"V\" frames, and answers \"V\" with a reply frame. One line per event on "
        "standard output."));
    parser.addHelpOption();
    const QCommandLineOption link(QStringLiteral("link"),
                                  QStringLiteral("Symbolic link to the pty at <path> (an old link there is "
                                                 "replaced; removed on exit)."),
                                  QStringLiteral("path"));
    const QCommandLineOption dumpOption(QStringLiteral("dump"),
                                        QStringLiteral("Write every byte of each upload to <path>."),
                                        QStringLiteral("path"));
    const QCommandLineOption accept(QStringLiteral("accept"), QStringLiteral("Always answer \"V1.0\"."));
    const QCommandLineOption reject(QStringLiteral("reject"),
                                    QStringLiteral("Always answer \"E rejected\"."));
    const QCommandLineOption silent(QStringLiteral("silent"), QStringLiteral("Never answer."));
    const QCommandLineOption delay(QStringLiteral("reply-delay"),
                                   QStringLiteral("Answer <ms> milliseconds after the \"V\" frame."),
                                   QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption rate(QStringLiteral("rate"),
                                  QStringLiteral("Read at most <bytes> bytes per second, like a serial line "
                                                 "(9600 baud 8N1: 960)."),
                                  QStringLiteral("bytes"));
    const QCommandLineOption once(
        QStringLiteral("once"),
        QStringLiteral("Exit after one upload, once the program has closed its port."));
    const QCommandLineOption writeHex(
        QStringLiteral("write-hex"),
        QStringLiteral("Write a sound sample Intel HEX file to <path> and exit."), QStringLiteral("path"));
    // 100 records are 4.4 KB: a --rate 960 line carries them within the program's 5 s wait, so the
    // pty's own buffer does not push the "V" frame past the verdict.
    const QCommandLineOption records(QStringLiteral("records"),
                                     QStringLiteral("Data records in the sample file (default 100)."),
                                     QStringLiteral("n"), QStringLiteral("100"));
    parser.addOptions({link, dumpOption, accept, reject, silent, delay, rate, once, writeHex, records});
    parser.process(app);

    if (parser.isSet(writeHex)) {
        bool ok = false;
        const int n = parser.value(records).toInt(&ok);
        if (!ok || n < 0 || n > 4000)
            fail(QStringLiteral("--records takes 0 to 4000"));
        const QByteArray text = HexGen::file(n);
        if (!writeFile(parser.value(writeHex), text))
            fail(QStringLiteral("cannot write %1").arg(parser.value(writeHex)));
        say(QStringLiteral("wrote %1: %2 records, %3 bytes")
                .arg(parser.value(writeHex))
                .arg(n + 1)
                .arg(text.size()));
        return 0;
    }

    Options options;
    options.link = parser.value(link);
    options.dump = parser.value(dumpOption);
    options.once = parser.isSet(once);
    if (int(parser.isSet(accept)) + int(parser.isSet(reject)) + int(parser.isSet(silent)) > 1)
        fail(QStringLiteral("--accept, --reject and --silent exclude each other"));
    if (parser.isSet(accept))
        options.answer = InstrumentSession::Answer::Accept;
    else if (parser.isSet(reject))
        options.answer = InstrumentSession::Answer::Reject;
    else if (parser.isSet(silent))
        options.answer = InstrumentSession::Answer::Silent;
    bool ok = false;
    options.replyDelayMs = parser.value(delay).toLongLong(&ok);
    if (!ok || options.replyDelayMs < 0)
        fail(QStringLiteral("--reply-delay takes milliseconds"));
    if (parser.isSet(rate)) {
        options.rate = parser.value(rate).toDouble(&ok);
        if (!ok || options.rate < 1)
            fail(QStringLiteral("--rate takes bytes per second, at least 1"));
    }
    return run(options);
}
