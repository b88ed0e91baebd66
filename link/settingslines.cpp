/*
 * Turns the raw bytes of a settings file into numbered lines, each with its kind. read() checks
 * what the path leads to before opening it and gives back the bytes or a sentence saying why there
 * are none. split() cuts bytes at their line ends and passes each piece to lineOf(), which refuses
 * what is not text before it looks at the form. A line that is not understood keeps its place in
 * the list, so later numbers stay right.
 */
#include "settingslines.h"

#include <QFile>
#include <QFileInfo>

namespace SettingsLines {
namespace {

// Why a line cannot be read as text, or nothing.
std::optional<QString> notText(QByteArrayView line) {
    if (!line.isValidUtf8())
        return QStringLiteral("it is not UTF-8 text");
    for (const QChar c : QString::fromUtf8(line)) {
        const char16_t u = c.unicode();
        // Tab is the one control character let through. A character above U+FFFF arrives as two
        // surrogates, which pass.
        if ((u < 0x20 && u != '\t') || (u >= 0x7F && u < 0xA0) || u == 0x2028 || u == 0x2029)
            return QStringLiteral("it holds the character U+%1, which is not text")
                .arg(QString::number(u, 16).toUpper().rightJustified(4, QLatin1Char('0')));
    }
    return std::nullopt;
}

Line lineOf(int number, QByteArrayView raw) {
    Line line;
    line.number = number;
    if (const std::optional<QString> why = notText(raw)) {
        line.kind = Line::Kind::NotText;
        line.notText = *why;
        return line;
    }
    line.text = blanksTrimmed(QString::fromUtf8(raw));
    const QString &text = line.text;
    // The order of the tests decides: ";a=b" is a comment, "[a=b]" a group, and "[a]=b" an entry
    // named "[a]".
    if (text.isEmpty() || text.startsWith(QLatin1Char(';')) || text.startsWith(QLatin1Char('#'))) {
        line.kind = Line::Kind::Blank;
    } else if (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']'))) {
        line.kind = Line::Kind::Group;
        line.name = text.mid(1, text.size() - 2);
    } else if (const qsizetype eq = text.indexOf(QLatin1Char('=')); eq >= 0) {
        line.kind = Line::Kind::Entry;
        line.name = blanksTrimmed(QStringView(text).left(eq));
        // The line was trimmed as a whole, so "key = a " gives the value " a": the blank in front
        // stays, the one behind is gone.
        line.value = text.mid(eq + 1);
    } else {
        line.kind = Line::Kind::Other;
    }
    return line;
}

} // namespace

QString blanksTrimmed(QStringView text) {
    while (!text.isEmpty() && (text.front() == u' ' || text.front() == u'\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == u' ' || text.back() == u'\t'))
        text.chop(1);
    return text.toString();
}

QList<Line> split(QByteArrayView bytes) {
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes = bytes.sliced(3);
    QList<Line> lines;
    qsizetype at = 0;
    while (at < bytes.size()) {
        qsizetype end = at;
        while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n')
            ++end;
        lines << lineOf(int(lines.size()) + 1, bytes.sliced(at, end - at));
        // "a\r\n\r\nb" gives three lines, the second empty. A line end at the very end adds no
        // further line.
        at = end + (end + 1 < bytes.size() && bytes[end] == '\r' && bytes[end + 1] == '\n' ? 2 : 1);
    }
    return lines;
}

File read(const QString &path) {
    File file;
    const QFileInfo info(path);
    // exists() follows links, so a dangling one counts as missing there; isSymLink() lets it be
    // reported as a problem instead.
    file.exists = info.exists() || info.isSymLink();
    if (!file.exists)
        return file;
    if (!info.isFile()) {
        file.problem = QStringLiteral("it is not a regular file, so it is not read");
        return file;
    }
    if (info.size() > LargestFile) {
        file.problem = QStringLiteral("it is larger than 1 MB, so it is not read");
        return file;
    }
    QFile opened(path);
    if (!opened.open(QIODevice::ReadOnly)) {
        file.problem = QStringLiteral("it cannot be read: %1").arg(opened.errorString());
        return file;
    }
    // The limit also holds for a file that grew after its size was taken.
    file.bytes = opened.read(LargestFile);
    return file;
}

} // namespace SettingsLines
