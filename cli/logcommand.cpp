// corvane log: the last uploads in the upload record, as a table, as the stored JSON lines or as CSV;
// or, with --verify, the whole record checked line by line and link by link.

#include "commandline.h"
#include "printable.h"
#include "recordchain.h"
#include "recordfile.h"
#include "recordlog.h"
#include "recordsettings.h"
#include "report.h"
#include "terminalcommands.h"

#include <QDir>
#include <QLocale>
#include <cstdio>
#include <limits>

namespace {

// Goes to standard error, so that standard output can be piped on with nothing but the table, the
// JSON lines or the CSV in it.
void note(const QString &text) {
    std::fprintf(stderr, "corvane: %s\n", Printable::shown(text).toLocal8Bit().constData());
}

// One line on standard output; paths in it may hold anything.
void say(const QString &text) {
    std::fprintf(stdout, "%s\n", Printable::shown(text).toLocal8Bit().constData());
}

// Returns the exit status: 0 when the record holds or is still empty, otherwise 1. The place is
// tested before the lines, so even a record without a wrong line gives 1 when the next upload
// could not be written.
int verify(const RecordFile &record) {
    // A place where the next upload could not be recorded is the first thing to know.
    if (const RecordProblem place = record.placeProblem(); !place.isEmpty()) {
        note(QStringLiteral("The upload record could not be written: %1.").arg(place.text()));
        return 1;
    }
    const RecordChain::Check check = RecordChain::verify(record);
    for (const QString &error : check.errors)
        note(QStringLiteral("cannot read ") + error);
    for (const QString &problem : check.problems)
        note(problem);
    const QString path = QDir::toNativeSeparators(record.path());
    if (!check.holds()) {
        // With no problem listed, no line is known to be wrong, so the message says merely that
        // the check was not complete.
        note(
            check.problems.isEmpty()
                ? QStringLiteral("The record %1 could not be checked whole.").arg(path)
                : QStringLiteral("The record %1 does not hold: the first line named above does not fit where "
                                 "it stands.")
                      .arg(path));
        return 1;
    }
    if (check.lines == 0) {
        say(QStringLiteral("No upload has been recorded yet in %1.").arg(path));
        return 0;
    }
    // Fixed to English to suit the sentence, whatever the user's locale: 12345 is shown as 12,345.
    const QLocale locale(QLocale::English);
    // The arg() calls run one after another and the file names go in last, so a "%1" within a name
    // is not taken for a place to fill.
    say(QStringLiteral("The record holds: %1 lines in %2 (%3), each as it was written and where it was "
                       "written.")
            .arg(locale.toString(check.lines))
            .arg(check.files.size() == 1 ? QStringLiteral("1 file")
                                         : QStringLiteral("%1 files").arg(check.files.size()))
            .arg(check.files.join(QStringLiteral(", "))));
    if (check.unchained > 0)
        say(QStringLiteral("The first %1 lines were written before the record had its chain: each is as this "
                           "program writes it, but nothing shows that none was changed.")
                .arg(locale.toString(check.unchained)));
    say(QStringLiteral("The newest line is %1; its SHA-256 is %2.").arg(check.lastLine, check.lastSha256));
    return 0;
}

} // namespace

int runLog(const CommandLine &line) {
    const RecordSettings settings = RecordSettings::read();
    // The settings decide which file is the record, so a problem in them ends the command before
    // any record is read.
    if (!settings.problem.isEmpty()) {
        note(QStringLiteral("The settings file's [record] group cannot be used: %1.").arg(settings.problem));
        return 1;
    }
    const RecordFile record = settings.file();
    if (line.verify) {
        const int status = verify(record);
        std::fflush(stdout);
        return status;
    }
    // A time range asks for every upload in it, unless -n says how many.
    const bool ranged = line.since.isValid() || line.until.isValid();
    // The largest int stands for no limit. --since 2024-05-02 alone asks for all uploads from then
    // on, with -n 5 for five at most; without a range the default of 20 holds.
    const int count = ranged && !line.countGiven ? std::numeric_limits<int>::max() : line.count;
    const RecordLog log = readRecordLog(record, count, recordFilter(line));

    for (const QString &damaged : log.notes)
        note(damaged + QStringLiteral(" (skipped)"));
    for (const QString &error : log.errors)
        note(QStringLiteral("cannot read ") + error);

    if (log.lines.isEmpty()) {
        const QString path = QDir::toNativeSeparators(record.path());
        // The port is left out because it has a sentence of its own, used when it is the sole
        // filter. --port COM3 with --outcome failed gets the general sentence.
        const bool filtered =
            ranged || !line.outcome.isEmpty() || !line.fileSha256.isEmpty() || !line.tagFilter.isEmpty();
        // After a read error it is not known whether a matching upload exists, so the error
        // printed above stands alone.
        if (log.errors.isEmpty())
            note(filtered ? QStringLiteral("No upload in %1 matches the options given.").arg(path)
                 : line.port.isEmpty() ? QStringLiteral("No upload has been recorded yet in %1.").arg(path)
                                       : QStringLiteral("No upload on %1 in %2.").arg(line.port, path));
    } else if (line.json) {
        for (const RecordLog::Line &stored : log.lines) {
            const QByteArray text = printableJsonLine(stored.stored) + '\n';
            std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        }
    } else if (line.csv) {
        // CSV is written as UTF-8 whatever the locale, while the table below takes the terminal's
        // encoding.
        std::fputs(recordCsv(log.lines).toUtf8().constData(), stdout);
    } else {
        std::fputs(recordTable(log.lines).toLocal8Bit().constData(), stdout);
    }
    std::fflush(stdout);
    // A read error gives 1 even when lines were printed. Damaged lines that were skipped do not
    // change the status.
    return log.errors.isEmpty() ? 0 : 1;
}
