// corvane log: the last uploads in the upload record, as a table or as the stored JSON lines.

#include "commandline.h"
#include "printable.h"
#include "recordfile.h"
#include "recordlog.h"
#include "report.h"
#include "terminalcommands.h"

#include <QDir>
#include <cstdio>

int runLog(const CommandLine &line) {
    const RecordFile record;
    std::function<bool(const RecordEntry &)> wanted;
    if (!line.port.isEmpty())
        wanted = [port = line.port](const RecordEntry &entry) { return recordedOnPort(entry, port); };
    const RecordLog log = readRecordLog(record, line.count, wanted);

    const auto note = [](const QString &text) {
        std::fprintf(stderr, "corvane: %s\n", Printable::shown(text).toLocal8Bit().constData());
    };
    for (const QString &damaged : log.notes)
        note(damaged + QStringLiteral(" (skipped)"));
    for (const QString &error : log.errors)
        note(QStringLiteral("cannot read ") + error);

    if (log.lines.isEmpty()) {
        if (log.errors.isEmpty())
            note(line.port.isEmpty() ? QStringLiteral("No upload has been recorded yet in %1.")
                                           .arg(QDir::toNativeSeparators(record.path()))
                                     : QStringLiteral("No upload on %1 in %2.")
                                           .arg(line.port, QDir::toNativeSeparators(record.path())));
    } else if (line.json) {
        for (const RecordLog::Line &stored : log.lines) {
            const QByteArray text = printableJsonLine(stored.stored) + '\n';
            std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        }
    } else {
        std::fputs(recordTable(log.lines).toLocal8Bit().constData(), stdout);
    }
    std::fflush(stdout);
    return log.errors.isEmpty() ? 0 : 1;
}
