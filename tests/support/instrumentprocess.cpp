/*
 * Runs the virtual instrument as a child process: start() launches it and waits for its ready
 * line, and waitForExit() collects its exit code. Its standard output gathers in m_output through
 * output(), which the timing methods search, so a line stays findable after it has left the pipe.
 * The upload itself comes from the dump file.
 */
#include "instrumentprocess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

InstrumentProcess::InstrumentProcess(const QString &dir)
    : link(dir + QStringLiteral("/com1")), dumpPath(dir + QStringLiteral("/received.bin")) {}

InstrumentProcess::~InstrumentProcess() {
    if (process.state() != QProcess::NotRunning) {
        // Asks first and kills after 3 seconds; the last wait reaps a killed process before the
        // QProcess member is destroyed.
        process.terminate();
        if (!process.waitForFinished(3000))
            process.kill();
        process.waitForFinished(1000);
    }
}

QString InstrumentProcess::program() {
    const QString path = qEnvironmentVariable("CORVANE_INSTRUMENT");
    return QFileInfo(path).isExecutable() ? path : QString();
}

bool InstrumentProcess::start(const QStringList &extra) {
    process.setProgram(program());
    process.setArguments(QStringList{QStringLiteral("--link"), link, QStringLiteral("--dump"), dumpPath,
                                     QStringLiteral("--once")} +
                         extra);
    // Errors go straight to the caller's own error stream, leaving standard output for output() to
    // parse.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
    if (!process.waitForStarted(5000))
        return false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000) {
        process.waitForReadyRead(100);
        // The ready line must be the first thing printed. On failure the process may still be
        // running, and the destructor ends it.
        if (output().startsWith(QLatin1String("ready ")))
            return true;
    }
    return false;
}

int InstrumentProcess::waitForExit(int timeoutMs) {
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(timeoutMs))
        return -1;
    // Picks up what was printed just before the exit, so later searches see it.
    output();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString InstrumentProcess::output() {
    m_output += QString::fromLocal8Bit(process.readAllStandardOutput());
    return m_output;
}

qint64 InstrumentProcess::milliseconds(const QString &prefix) {
    // Escaped because prefixes hold characters such as "+". The first matching line counts: "wait
    // data->+ 120ms" gives 120.
    const QRegularExpression re(QStringLiteral("^%1(\\d+)ms").arg(QRegularExpression::escape(prefix)),
                                QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = re.match(output());
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

QString InstrumentProcess::waitsOutside(qint64 afterProgramCommandMs, qint64 forAcceptanceMs,
                                        qint64 slackMs) {
    const std::pair<QString, qint64> waits[] = {{QStringLiteral("wait P->data "), afterProgramCommandMs},
                                                {QStringLiteral("wait data->+ "), forAcceptanceMs}};
    for (const auto &[prefix, least] : waits) {
        const qint64 ms = milliseconds(prefix);
        // With a least of 100 and a slack of 50, 100 to 149 pass and 150 fails. A missing line
        // reads as -1 and fails any least of zero or more.
        if (ms < least || ms >= least + slackMs)
            return QStringLiteral("%1%2ms\n%3").arg(prefix).arg(ms).arg(output());
    }
    return {};
}

QByteArray InstrumentProcess::received() const {
    QFile dump(dumpPath);
    // A dump that cannot be opened gives the same empty result as an empty upload.
    return dump.open(QIODevice::ReadOnly) ? dump.readAll() : QByteArray();
}
