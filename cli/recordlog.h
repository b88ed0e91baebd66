#pragma once

#include "recordfile.h"
#include "uploadrecord.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

// The last uploads in the record, for `corvane log`. The record's files are read from their ends, the
// newest file first, only as far back as the uploads asked for: a full record set is some 40 MB, of
// which this holds the wanted lines and one block at a time.
struct RecordLog {
    struct Line {
        QByteArray stored; // as it is in the file, without its line feed
        RecordEntry entry;
    };
    QList<Line> lines;  // oldest first
    QStringList notes;  // damaged lines, skipped: "FILE, line N: why"
    QStringList errors; // files that exist but could not be read
};

// Reads back up to `count` lines that `wanted` accepts (every line without it), newest last.
RecordLog readRecordLog(const RecordFile &record, int count,
                        const std::function<bool(const RecordEntry &)> &wanted = {});

struct CommandLine;

// What `corvane log`'s options let through: the port, the time it started (--since, --until), the
// outcome, the file's SHA-256 by its first digits, the tags.
std::function<bool(const RecordEntry &)> recordFilter(const CommandLine &line);

// Whether an upload was made on the port as the operator names it: a COM number ("COM3", "3") matches
// the uploads on that number, anything else the uploads on that address or named so.
bool recordedOnPort(const RecordEntry &entry, const QString &port);

// The table `corvane log` prints: time (local), port, device, file, the SHA-256's first 12 digits,
// outcome, reply, and the tags when a line has any. No control character of the record reaches the
// terminal.
QString recordTable(const QList<RecordLog::Line> &lines);

// `corvane log --csv`: a header, then one row per upload with every member of its line, a column per
// tag key ("tag:operator"); text quoted as RFC 4180 asks, control characters escaped as in the table.
QString recordCsv(const QList<RecordLog::Line> &lines);

// "accepted", "not accepted (no reply)", "failed 8020", "cancelled (file check)", ..., then " after 1
// retry" when Retry was answered on the way.
QString recordOutcomeText(const RecordEntry &entry);

// A stored line as `corvane log --json` prints it: the same JSON, byte for byte for every line the
// program writes, with any control character a line could hold (edited by hand) made harmless.
QByteArray printableJsonLine(const QByteArray &stored);
