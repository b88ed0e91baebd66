#include "recordchain.h"

#include "uploadrecord.h"

#include <QCryptographicHash>
#include <QDir>
#include <algorithm>
#include <optional>

namespace RecordChain {
namespace {

struct Line {
    QByteArray bytes;   // without its line feed; empty when too long
    QString sha256;     // of the line as stored, with its line feed
    bool ended = false; // it has its line feed
    bool tooLong = false;
};

// A file's lines from its start, one at a time, each hashed as it is read: one block and one line held.
class LineStream {
public:
    static constexpr qint64 Block = 64 * 1024;
    // A record line is a few hundred bytes, never near this; a longer one is damage, and is not held.
    static constexpr qint64 MaxLine = 1024 * 1024;

    LineStream(QFile &file, qint64 size) : m_file(file), m_left(size) { m_failed = !m_file.seek(0); }

    bool next(Line &line) {
        line = {};
        QCryptographicHash hash(QCryptographicHash::Sha256);
        bool any = false;
        while (!m_failed) {
            if (m_at >= m_block.size()) {
                if (m_left <= 0)
                    break;
                m_block = m_file.read(std::min(Block, m_left));
                if (m_block.isEmpty()) {
                    m_failed = true;
                    break;
                }
                m_left -= m_block.size();
                m_at = 0;
            }
            const qsizetype feed = m_block.indexOf('\n', m_at);
            const qsizetype end = feed < 0 ? m_block.size() : feed + 1;
            const QByteArrayView piece(m_block.constData() + m_at, end - m_at);
            hash.addData(piece);
            any = true;
            if (!line.tooLong && line.bytes.size() + piece.size() > MaxLine + 1) {
                line.tooLong = true;
                line.bytes.clear();
            } else if (!line.tooLong) {
                line.bytes += piece;
            }
            m_at = end;
            if (feed >= 0) {
                line.ended = true;
                break;
            }
        }
        if (!any)
            return false;
        if (line.ended && !line.tooLong)
            line.bytes.chop(1);
        line.sha256 = QString::fromLatin1(hash.result().toHex());
        return true;
    }

    bool failed() const { return m_failed; }

private:
    QFile &m_file;
    qint64 m_left;
    QByteArray m_block;
    qsizetype m_at = 0;
    bool m_failed = false;
};

// Where a line breaks the chain; empty when it stands where it was written.
// `before`: the line before it in the record, if any; `lineBeforeRotatedAway`: it is the first line of
// the oldest file kept, whose predecessor went with the rotation.
QString chainProblem(const RecordEntry &entry, const std::optional<QString> &beforeSha256,
                     const QString &before, bool lineBeforeRotatedAway, bool chainBegun) {
    const QString moved = QStringLiteral(": a line was changed, removed, inserted or moved");
    if (!entry.chained)
        return chainBegun ? QStringLiteral("has no previous_sha256, though the lines before it have")
                          : QString();
    if (entry.previousSha256.isEmpty())
        return beforeSha256 ? QStringLiteral("names no line before it, yet follows %1").arg(before) + moved
                            : QString();
    if (!beforeSha256)
        return lineBeforeRotatedAway ? QString()
                                     : QStringLiteral("follows a line that is not in the record") + moved;
    if (entry.previousSha256 != *beforeSha256)
        return QStringLiteral("does not follow %1 (its previous_sha256 is not that line's SHA-256)")
                   .arg(before) +
               moved;
    return {};
}

} // namespace

Check verify(const RecordFile &record) {
    Check check;
    const RecordFile::Snapshot shot = record.snapshot();
    check.errors = shot.errors;
    std::optional<QString> beforeSha256;
    QString before;
    bool chainBegun = false;
    qint64 unlisted = 0;
    const auto problem = [&](const QString &place, const QString &what) {
        if (check.problems.size() < MaxProblems)
            check.problems << place + QStringLiteral(": ") + what;
        else
            ++unlisted;
    };
    for (qsizetype f = 0; f < shot.files.size(); ++f) {
        const RecordFile::Snapshot::File &file = shot.files[f];
        const QString name = QDir::toNativeSeparators(file.path);
        check.files << name;
        LineStream lines(*file.file, file.size);
        Line line;
        qint64 number = 0;
        while (lines.next(line)) {
            ++number;
            ++check.lines;
            const QString place = QStringLiteral("%1, line %2").arg(name).arg(number);
            QString wrong;
            std::optional<RecordEntry> entry;
            if (line.tooLong)
                wrong = QStringLiteral("longer than %1 MB").arg(LineStream::MaxLine / (1024 * 1024));
            else if (!line.ended)
                wrong = QStringLiteral("cut short: it has no line end");
            else if (line.bytes.isEmpty())
                wrong = QStringLiteral("an empty line");
            else if (wrong = RecordEntry::fieldProblem(line.bytes); wrong.isEmpty())
                entry = RecordEntry::fromJson(line.bytes, &wrong);
            if (entry) {
                wrong = chainProblem(*entry, beforeSha256, before, f == 0 && number == 1 && file.lastKept,
                                     chainBegun);
                chainBegun = chainBegun || entry->chained;
                if (!entry->chained && !chainBegun)
                    ++check.unchained;
            }
            if (!wrong.isEmpty())
                problem(place, wrong);
            beforeSha256 = line.sha256;
            before = place;
        }
        if (lines.failed())
            check.errors << name + QStringLiteral(": ") + file.file->errorString();
    }
    if (unlisted > 0)
        check.problems << QStringLiteral("%1 more lines do not fit.").arg(unlisted);
    if (beforeSha256) {
        check.lastLine = before;
        check.lastSha256 = *beforeSha256;
    }
    return check;
}

} // namespace RecordChain
