// Times the check an upload makes before anything goes out: a 1 MB Intel HEX file read with the line
// reader (both passes' limits) and checked record by record. Exits non-zero when the check's verdict is
// wrong or the median time is 50 ms or more.
//
//   corvane-bench-hexcheck [--runs N]

#include "hexgen.h"
#include "preflight.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

namespace {

constexpr qint64 FileBytes = 1024 * 1024;
constexpr double LimitMs = 50;

bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Median, smallest and largest time of `runs` pre-flights of path, in milliseconds.
struct Times {
    double median, least, most;
};

Times timePreflight(const QString &path, int runs, PreflightResult &result) {
    QList<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        result = preflight(path);
        ms << double(clock.nsecsElapsed()) / 1e6;
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.first(), ms.last()};
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Pre-flights to time."),
                                        QStringLiteral("N"), QStringLiteral("21"));
    parser.addOption(runsOption);
    parser.process(app);
    const int runs = qMax(1, parser.value(runsOption).toInt());

    // 16 data bytes a record, as most tools write them: 45 characters a line with CR LF.
    const int records = int((FileBytes + 44) / 45);
    const QByteArray sound = HexGen::file(records);
    // A checksum digit changed in the last data record: the check must read to the end to find it.
    QByteArray corrupted = sound;
    const qsizetype lastRecordEnd = corrupted.lastIndexOf("\r\n:");
    corrupted[lastRecordEnd - 1] = corrupted[lastRecordEnd - 1] == '0' ? '1' : '0';

    QTemporaryDir dir;
    const QString soundPath = dir.filePath(QStringLiteral("sound.hex"));
    const QString corruptedPath = dir.filePath(QStringLiteral("corrupted.hex"));
    if (!dir.isValid() || !writeFile(soundPath, sound) || !writeFile(corruptedPath, corrupted)) {
        std::fprintf(stderr, "cannot write the files\n");
        return 2;
    }

    bool right = true;
    PreflightResult result;
    const Times soundTimes = timePreflight(soundPath, runs, result);
    if (!result.ok() || result.lines != records + 1) {
        std::printf("WRONG: the sound file was not found sound (%d lines, line %d: %s)\n", int(result.lines),
                    result.problemLine, qPrintable(result.problem));
        right = false;
    }
    const Times corruptedTimes = timePreflight(corruptedPath, runs, result);
    if (result.problemLine != records || !result.problem.startsWith(QLatin1String("the checksum is "))) {
        std::printf("WRONG: the corrupted record of line %d was reported as line %d: %s\n", records,
                    result.problemLine, qPrintable(result.problem));
        right = false;
    }

    std::printf("Pre-flight of a %lld-byte Intel HEX file (%d lines), %d runs each:\n", qint64(sound.size()),
                records + 1, runs);
    std::printf("  sound file:                         median %.2f ms (least %.2f, most %.2f)\n",
                soundTimes.median, soundTimes.least, soundTimes.most);
    std::printf("  checksum wrong in the last record:  median %.2f ms (least %.2f, most %.2f)\n",
                corruptedTimes.median, corruptedTimes.least, corruptedTimes.most);
    const bool fast = soundTimes.median < LimitMs && corruptedTimes.median < LimitMs;
    std::printf("  target < %.0f ms: %s\n", LimitMs, fast ? "met" : "MISSED");
    return right && fast ? 0 : 1;
}
