// The upload record as `corvane log` reads it back, whatever the file holds: the lines it shows are the
// last whole records of the file, in order, as a plain forward reading finds them; a record written again
// reads back the same; and nothing it prints holds a control character.
//
// Input: one byte for how many uploads to show, then the record file.

#include "fuzzcheck.h"
#include "recordlog.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>

namespace {

bool plain(const QString &text, bool lineFeeds) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && !(lineFeeds && u == '\n')) || (u >= 0x7F && u < 0xA0))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    static QTemporaryDir dir;
    const int count = 1 + data[0] % 64;
    const QByteArray text(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QString path = dir.filePath(QStringLiteral("uploads.jsonl"));
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(file.write(text) == text.size());
    }

    // The plain forward reading: lines split at line feeds, blank ones passed over, each parsed alone.
    QList<QByteArray> whole;
    QList<QByteArray> lines = text.split('\n');
    if (text.endsWith('\n'))
        lines.removeLast();
    for (const QByteArray &line : std::as_const(lines)) {
        if (line.trimmed().isEmpty())
            continue;
        const std::optional<RecordEntry> entry = RecordEntry::fromJson(line);
        if (!entry)
            continue;
        whole << line;
        // Written again, it reads back the same.
        QByteArray again = entry->toJsonLine();
        FUZZ_CHECK(again.endsWith('\n'));
        again.chop(1);
        const std::optional<RecordEntry> reread = RecordEntry::fromJson(again);
        FUZZ_CHECK(reread.has_value());
        FUZZ_CHECK(reread->toJsonLine() == entry->toJsonLine());
        // As `corvane log --json` prints it: no control character.
        const QByteArray printed = printableJsonLine(line);
        for (qsizetype i = 0; i < printed.size(); ++i) {
            FUZZ_CHECK(uchar(printed[i]) >= 0x20 && uchar(printed[i]) != 0x7F);
            FUZZ_CHECK(!(uchar(printed[i]) == 0xC2 && i + 1 < printed.size() &&
                         uchar(printed[i + 1]) >= 0x80 && uchar(printed[i + 1]) < 0xA0));
        }
    }

    const RecordLog log = readRecordLog(RecordFile(path), count);
    FUZZ_CHECK(log.errors.isEmpty());
    const QList<QByteArray> expected = whole.mid(std::max<qsizetype>(0, whole.size() - count));
    FUZZ_CHECK(log.lines.size() == expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i)
        FUZZ_CHECK(log.lines[i].stored == expected[i]);
    FUZZ_CHECK(plain(recordTable(log.lines), true));
    for (const QString &note : log.notes)
        FUZZ_CHECK(plain(note, false));
    return 0;
}
