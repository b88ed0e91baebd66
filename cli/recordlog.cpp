/*
 * Reads the upload record from its newest line backwards and turns what it finds into a table, CSV
 * or printable JSON. readRecordLog() opens the record's files in turn with openRecordFile(), walks
 * each with BackwardLines, parses the lines and keeps those the filter from recordFilter() wants,
 * until it has enough. It returns them oldest first, with notes on damaged lines and errors for
 * files it could not read. The functions after it work on those entries and lines and touch no
 * file.
 */
#include "recordlog.h"

#include "commandline.h"
#include "portinfo.h"
#include "printable.h"
#include "report.h"
#include "uploadwords.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <optional>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// More damaged lines than this are counted, not listed.
constexpr int MaxNotes = 10;

// Reads a file's lines from its end, one at a time, holding one block and the line being read.
class BackwardLines {
public:
    static constexpr qint64 Block = 64 * 1024;
    // A record line is a few hundred bytes, never near this; a longer one is damage, and is not held.
    static constexpr qint64 MaxLine = 1024 * 1024;

    // The size is taken once, so lines appended later are not seen. The buffer starts out empty,
    // with m_bufferStart equal to m_end. The QFile is held by reference and must outlive the
    // reader.
    explicit BackwardLines(QFile &file) : m_file(file), m_end(file.size()), m_bufferStart(m_end) {}

    // The line before the one returned last (first the file's last line), without its line feed; false
    // at the file's start or when the file cannot be read. A line longer than MaxLine comes back empty
    // with `tooLong`.
    bool previous(QByteArray &line, bool &tooLong) {
        tooLong = false;
        if (m_end <= 0 || m_failed)
            return false;
        // True when the buffer is empty, at the first call or when the last line returned began
        // where the buffer does. The byte before m_end must be loaded before it is looked at.
        if (m_bufferStart > m_end - 1 && !loadBlock())
            return false;
        // The line's own line feed is left out, and a last line without one is taken whole. In
        // "a\nb\n" m_end is 4 and contentEnd 3; the feed found at 1 gives lineStart 2 and the line
        // "b", and the next call returns "a".
        qint64 contentEnd = m_end;
        if (m_buffer.at(qsizetype(m_end - 1 - m_bufferStart)) == '\n')
            --contentEnd;
        qint64 searchEnd = contentEnd; // a line feed is looked for in [m_bufferStart, searchEnd)
        qint64 lineStart = 0;
        for (;;) {
            const qsizetype upTo = qsizetype(searchEnd - m_bufferStart);
            // With upTo at 0 the start position would be -1, which lastIndexOf() takes as the end
            // of the buffer; an empty line would then find its own line feed.
            const qsizetype feed = upTo > 0 ? m_buffer.lastIndexOf('\n', upTo - 1) : -1;
            if (feed >= 0) {
                lineStart = m_bufferStart + feed + 1;
                break;
            }
            // No line feed before it: this is the file's first line, and lineStart stays 0.
            if (m_bufferStart == 0)
                break;
            // Tested once per block, so it bounds what is held in memory and is not an exact limit
            // on the length.
            if (contentEnd - m_bufferStart >= MaxLine) {
                // Only where it starts matters now: nothing of it is kept.
                tooLong = true;
                m_buffer.clear();
                // The search goes on in front of what was dropped. The test above stays true for
                // the rest of this line, so one block at a time is held until its start is found.
                searchEnd = m_bufferStart;
            }
            if (!loadBlock())
                return false;
        }
        line = tooLong
                   ? QByteArray()
                   : m_buffer.mid(qsizetype(lineStart - m_bufferStart), qsizetype(contentEnd - lineStart));
        // Restores the rule that the buffer holds exactly the bytes from m_bufferStart to m_end.
        // What is left is the tail of the line before, ready for the next call.
        m_end = lineStart;
        m_buffer.truncate(qsizetype(m_end - m_bufferStart));
        return true;
    }

    bool failed() const { return m_failed; }

private:
    // Puts the block before m_bufferStart in front of the buffer. The one at the file's start may
    // be shorter: 150000 bytes load as 65536, 65536 and 18928. A short read counts as a failure,
    // as the positions would no longer fit the bytes. It seeks each time, so countLines() may move
    // the file's position between calls.
    bool loadBlock() {
        const qint64 size = std::min(Block, m_bufferStart);
        QByteArray block;
        if (!m_file.seek(m_bufferStart - size) || (block = m_file.read(size)).size() != size) {
            m_failed = true;
            return false;
        }
        m_buffer.prepend(block);
        m_bufferStart -= size;
        return true;
    }

    QFile &m_file;
    qint64 m_end;         // the lines from here on have been returned
    qint64 m_bufferStart; // m_buffer holds the bytes from here to m_end
    QByteArray m_buffer;
    bool m_failed = false;
};

// Opens one of the record's files for reading: false with nothing said when there is none, false with
// `error` set when it cannot be read. Only a regular file: a FIFO or a device there would hold the
// command forever, and is said at once.
bool openRecordFile(const QString &path, QFile &file, QString &error) {
#ifdef Q_OS_UNIX
    // Without O_NONBLOCK the open itself waits for a FIFO's writer.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A file that is not there is no error; the caller passes on to the next one.
        if (errno != ENOENT)
            error = qt_error_string(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = S_ISREG(info.st_mode) ? qt_error_string(errno) : QStringLiteral("not a regular file");
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // From here the QFile owns the descriptor and closes it. If open() fails, it is closed by
    // hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        error = file.errorString();
        return false;
    }
    return true;
#else
    file.setFileName(path);
    if (!file.exists())
        return false;
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
        return false;
    }
    return true;
#endif
}

// Lines in a file, counted from its start without holding it: only for naming a damaged line.
qint64 countLines(QFile &file) {
    if (!file.seek(0))
        return 0;
    qint64 lines = 0;
    // Starts as a line feed so that an empty file counts 0 lines. A last line without a feed
    // counts too: "a\nb" has one feed and gives 2, which agrees with how BackwardLines splits it.
    char last = '\n';
    while (!file.atEnd()) {
        const QByteArray block = file.read(BackwardLines::Block);
        // After a read error atEnd() can stay false, and without this the loop would not end.
        if (block.isEmpty())
            break;
        lines += block.count('\n');
        last = block.back();
    }
    return lines + (last != '\n' ? 1 : 0);
}

QString deviceText(const RecordEntry &entry) {
    if (entry.address.isEmpty())
        return QStringLiteral("-");
    // "/dev/ttyUSB0" is named as "ttyUSB0"; an address that does not start with "/dev/" is kept
    // whole.
    const QString dev = QStringLiteral("/dev/");
    const QString name = entry.address.startsWith(dev) ? entry.address.mid(dev.size()) : entry.address;
    return PortInfo::text(name, entry.device, entry.manufacturer, entry.serialNumber);
}

QString orDash(const QString &text) {
    return text.isEmpty() ? QStringLiteral("-") : Printable::shown(text);
}

// "operator=anna, wo=4471".
QString tagsText(const RecordTags &tags) {
    QStringList pairs;
    for (auto it = tags.cbegin(); it != tags.cend(); ++it)
        pairs << Printable::shown(it.key() + QLatin1Char('=') + it.value());
    return pairs.join(QStringLiteral(", "));
}

QString timeText(const QDateTime &time) {
    // UTC with milliseconds, for the CSV; an invalid time gives an empty field. The table shows
    // local time instead.
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
}

// A CSV field: quoted when it holds a comma, a quote or blanks at an end.
QString csvField(const QString &text) {
    // Whether to quote is decided on the text as shown, after Printable has changed it. Quotes
    // inside are doubled: a "b", c becomes "a ""b"", c".
    const QString shown = Printable::shown(text);
    if (!shown.contains(QLatin1Char(',')) && !shown.contains(QLatin1Char('"')) &&
        shown.trimmed().size() == shown.size())
        return shown;
    return QLatin1Char('"') + QString(shown).replace(QLatin1Char('"'), QStringLiteral("\"\"")) +
           QLatin1Char('"');
}

} // namespace

RecordLog readRecordLog(const RecordFile &record, int count,
                        const std::function<bool(const RecordEntry &)> &wanted) {
    RecordLog log;
    QList<RecordLog::Line> newestFirst;
    QStringList notesNewestFirst;
    int damaged = 0;
    // The order of generations() matters: the newest file must come first, or the reversal at the
    // end would not give the oldest line first. Once count lines are found, older files are not
    // opened.
    for (const QString &path : record.generations()) {
        if (newestFirst.size() >= count)
            break;
        QFile file;
        QString error;
        if (!openRecordFile(path, file, error)) {
            if (!error.isEmpty())
                log.errors << QDir::toNativeSeparators(path) + QStringLiteral(": ") + error;
            continue;
        }
        BackwardLines lines(file);
        qint64 fromEnd = 0;
        std::optional<qint64> total;
        QByteArray text;
        bool tooLong = false;
        while (newestFirst.size() < count && lines.previous(text, tooLong)) {
            // Blank and damaged lines count here too, since the line number in a note is worked
            // out from it.
            ++fromEnd;
            if (!tooLong && text.trimmed().isEmpty())
                continue;
            // Stands as the reason for a line that is too long; for the others fromJson() gets the
            // chance to set its own.
            QString why = QStringLiteral("longer than %1 MB").arg(BackwardLines::MaxLine / (1024 * 1024));
            const std::optional<RecordEntry> entry =
                tooLong ? std::nullopt : RecordEntry::fromJson(text, &why);
            if (!entry) {
                // Reading goes backwards, so the ten damaged lines listed are the newest ones.
                // Damaged lines do not use up count.
                if (++damaged <= MaxNotes) {
                    // Counting means reading the whole file, so it is done at the first damaged
                    // line to be listed and kept for the file's others. In a file of 50 lines the
                    // third from the end is 50 - 3 + 1 = 48.
                    if (!total)
                        total = countLines(file);
                    notesNewestFirst << QStringLiteral("%1, line %2: %3")
                                            .arg(QDir::toNativeSeparators(path))
                                            .arg(*total - fromEnd + 1)
                                            .arg(why);
                }
                continue;
            }
            // Without a filter every entry that parsed is kept. The stored bytes go along with the
            // entry.
            if (!wanted || wanted(*entry))
                newestFirst.append({text, *entry});
        }
        // previous() returns false both at the file's start and on a read error; failed() tells
        // them apart. The lines found before the error are kept.
        if (lines.failed())
            log.errors << QDir::toNativeSeparators(path) + QStringLiteral(": ") + file.errorString();
    }
    std::reverse(newestFirst.begin(), newestFirst.end());
    std::reverse(notesNewestFirst.begin(), notesNewestFirst.end());
    log.lines = newestFirst;
    log.notes = notesNewestFirst;
    // Added after the reversal so that it stays last. With 13 damaged lines there are ten notes,
    // then "3 more damaged lines."
    if (damaged > MaxNotes)
        log.notes << QStringLiteral("%1 more damaged lines.").arg(damaged - MaxNotes);
    return log;
}

std::function<bool(const RecordEntry &)> recordFilter(const CommandLine &line) {
    // The command line is captured by value, so the filter may outlive the caller's object. An
    // option left empty lets every entry pass, and those given must all match.
    return [line](const RecordEntry &entry) {
        if (!line.port.isEmpty() && !recordedOnPort(entry, line.port))
            return false;
        // The start of the span is included and its end is not, so two spans that meet at one time
        // never share an entry.
        if ((line.since.isValid() && entry.started < line.since) ||
            (line.until.isValid() && entry.started >= line.until))
            return false;
        if (!line.outcome.isEmpty() && entry.outcome != line.outcome)
            return false;
        // A prefix is enough, such as the 12 characters the table shows.
        if (!line.fileSha256.isEmpty() && !entry.fileSha256.startsWith(line.fileSha256))
            return false;
        for (auto it = line.tagFilter.cbegin(); it != line.tagFilter.cend(); ++it) {
            // contains() is needed besides the value: value() is empty for a missing tag, which
            // would match a filter that asks for an empty one.
            if (!entry.tags.contains(it.key()) || entry.tags.value(it.key()) != it.value())
                return false;
        }
        return true;
    };
}

bool recordedOnPort(const RecordEntry &entry, const QString &port) {
    // A COM number is compared as a number and with nothing else; other names must equal the
    // recorded port or the address exactly.
    if (const qint16 n = comNumber(port))
        return entry.com == n;
    return entry.port == port || entry.address == port;
}

QString recordOutcomeText(const RecordEntry &entry) {
    QString text = entry.outcome;
    // Number 0 means there is none to show.
    if (entry.failureNumber != 0)
        text += QLatin1Char(' ') + QString::number(entry.failureNumber);
    text = UploadWords::withReason(text, entry.why);
    if (entry.retries > 0)
        text += QStringLiteral(" after %1 %2")
                    .arg(entry.retries)
                    .arg(entry.retries == 1 ? QStringLiteral("retry") : QStringLiteral("retries"));
    return Printable::shown(text);
}

QString recordTable(const QList<RecordLog::Line> &lines) {
    QList<QStringList> rows{{QStringLiteral("TIME"), QStringLiteral("PORT"), QStringLiteral("DEVICE"),
                             QStringLiteral("FILE"), QStringLiteral("SHA-256"), QStringLiteral("OUTCOME"),
                             QStringLiteral("REPLY")}};
    // One tagged line is enough to give the table its TAGS column. The header and the rows must
    // then grow together, as the widths below are sized by the header and indexed by each row's
    // cells.
    const bool tagged = std::any_of(lines.cbegin(), lines.cend(),
                                    [](const RecordLog::Line &l) { return !l.entry.tags.isEmpty(); });
    if (tagged)
        rows.first() << QStringLiteral("TAGS");
    for (const RecordLog::Line &line : lines) {
        const RecordEntry &e = line.entry;
        rows << QStringList{e.started.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                            orDash(e.port),
                            Printable::shown(deviceText(e)),
                            orDash(QFileInfo(e.file).fileName()),
                            orDash(e.fileSha256.left(12)),
                            recordOutcomeText(e),
                            e.reply ? orDash(*e.reply) : QStringLiteral("-")};
        if (tagged)
            rows.last() << (e.tags.isEmpty() ? QStringLiteral("-") : tagsText(e.tags));
    }
    QList<qsizetype> widths(rows.constFirst().size(), 0);
    for (const QStringList &row : std::as_const(rows)) {
        for (qsizetype i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    QString text;
    for (const QStringList &row : std::as_const(rows)) {
        QString line;
        // The last column is not padded, so it adds no blanks at the end of a line.
        for (qsizetype i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i].leftJustified(widths[i]) + QStringLiteral("  ") : row[i];
        text += line + QLatin1Char('\n');
    }
    return text;
}

QString recordCsv(const QList<RecordLog::Line> &lines) {
    // Each tag key found in the lines becomes one column. Sorting keeps the columns' order
    // independent of the lines' order, and the "tag:" in front keeps a tag named "port" apart from
    // the fixed column.
    QStringList tagKeys;
    for (const RecordLog::Line &line : lines)
        tagKeys << line.entry.tags.keys();
    tagKeys.removeDuplicates();
    tagKeys.sort();
    QStringList header{
        QStringLiteral("started"),       QStringLiteral("ended"),          QStringLiteral("seconds"),
        QStringLiteral("user"),          QStringLiteral("host"),           QStringLiteral("version"),
        QStringLiteral("via"),           QStringLiteral("port"),           QStringLiteral("com"),
        QStringLiteral("address"),       QStringLiteral("device"),         QStringLiteral("manufacturer"),
        QStringLiteral("serial_number"), QStringLiteral("file"),           QStringLiteral("file_size"),
        QStringLiteral("file_lines"),    QStringLiteral("file_sha256"),    QStringLiteral("outcome"),
        QStringLiteral("why"),           QStringLiteral("failure_number"), QStringLiteral("failure"),
        QStringLiteral("reply"),         QStringLiteral("retries"),        QStringLiteral("failures")};
    for (const QString &key : std::as_const(tagKeys))
        header << QStringLiteral("tag:") + key;
    QString text = header.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    // An unknown number becomes an empty field, so that it cannot be taken for a value: a file
    // size of 0 is written, a negative one is not.
    const auto number = [](qint64 n, bool known) { return known ? QString::number(n) : QString(); };
    for (const RecordLog::Line &line : lines) {
        const RecordEntry &e = line.entry;
        QStringList failures;
        for (const RecordEntry::FailureMet &met : e.failures)
            failures << QStringLiteral("%1 %2 step %3 %4")
                            .arg(met.number)
                            .arg(met.phase)
                            .arg(met.step)
                            .arg(timeText(met.at));
        // Milliseconds to seconds, so 2500 gives 2.5; 0 when either time is missing.
        const double seconds =
            e.started.isValid() && e.ended.isValid() ? double(e.started.msecsTo(e.ended)) / 1000 : 0;
        // The order must follow the header's 24 fixed columns; nothing ties the two lists together
        // but their position.
        QStringList row{timeText(e.started),
                        timeText(e.ended),
                        QString::number(seconds),
                        e.user,
                        e.host,
                        e.version,
                        e.via,
                        e.port,
                        number(e.com, e.com > 0),
                        e.address,
                        e.device,
                        e.manufacturer,
                        e.serialNumber,
                        e.file,
                        number(e.fileSize, e.fileSize >= 0),
                        number(e.fileLines, e.fileLines >= 0),
                        e.fileSha256,
                        e.outcome,
                        e.why,
                        number(e.failureNumber, e.failureNumber != 0),
                        e.failure,
                        e.reply.value_or(QString()),
                        QString::number(e.retries),
                        failures.join(QStringLiteral("; "))};
        // A line without the tag gets an empty field, which keeps the later columns in place.
        for (const QString &key : std::as_const(tagKeys))
            row << e.tags.value(key);
        // Quoting comes last and once per field, after the failures have been joined into one.
        for (QString &field : row)
            field = csvField(field);
        text += row.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    }
    return text;
}

QByteArray printableJsonLine(const QByteArray &stored) {
    // A line that parsed holds raw control characters only as blanks between members (tab, CR), or as
    // DEL and C1 characters inside strings, where \u escapes mean the same.
    QByteArray out;
    out.reserve(stored.size());
    for (qsizetype i = 0; i < stored.size(); ++i) {
        const uchar c = uchar(stored[i]);
        if (c == '\t' || c == '\r') {
            out += ' ';
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00" + QByteArray::number(c, 16).rightJustified(2, '0');
        } else if (c == 0xC2 && i + 1 < stored.size() && uchar(stored[i + 1]) >= 0x80 &&
                   uchar(stored[i + 1]) <= 0x9F) {
            out += "\\u00" + QByteArray::number(uchar(stored[i + 1]), 16);
            ++i;
        } else if (const char16_t bidi = Printable::bidiControlAt(stored, i)) {
            out += "\\u" + QByteArray::number(int(bidi), 16);
            i += 2;
        } else {
            // Other bytes, those of longer UTF-8 characters among them, are copied unchanged.
            out += char(c);
        }
    }
    return out;
}
