#include "intelhex.h"

namespace {

constexpr int EndOfFileType = 0x01;
// The end-of-file mark of DOS tools (Ctrl-Z), which some of them still add.
constexpr char16_t DosEndOfFile = 0x1A;

// Blanks and tabs after a record are no part of it: they go to the instrument as they stand, just as they
// would on a line of their own, since no line end separates them from the next record.
QStringView withoutTrailingBlanks(QStringView line) {
    while (!line.isEmpty() && (line.back() == u' ' || line.back() == u'\t'))
        line.chop(1);
    return line;
}

int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    return -1;
}

QString hexByte(int value) {
    return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')).toUpper();
}

QString characterName(char16_t c) {
    if (c == u' ')
        return QStringLiteral("a blank");
    if (c > 0x20 && c < 0x7F)
        return QStringLiteral("\"%1\"").arg(QChar(c));
    return QStringLiteral("the character 0x%1").arg(hexByte(c));
}

QString dataBytes(qsizetype n) {
    return n == 1 ? QStringLiteral("1 data byte") : QStringLiteral("%1 data bytes").arg(n);
}

// Data bytes a record type carries: -1 for any number, -2 for a type that does not exist.
int dataBytesOfType(int type) {
    switch (type) {
    case 0x00:
        return -1;
    case 0x01:
        return 0;
    case 0x02:
    case 0x04:
        return 2;
    case 0x03:
    case 0x05:
        return 4;
    default:
        return -2;
    }
}

QString recordProblem(QStringView line, int &type) {
    if (!line.startsWith(u':'))
        return QStringLiteral("it does not start with \":\"");
    for (qsizetype i = 1; i < line.size(); ++i) {
        if (hexValue(line[i].unicode()) < 0)
            return QStringLiteral("%1 at position %2 is not a hex digit")
                .arg(characterName(line[i].unicode()))
                .arg(i + 1);
    }
    const qsizetype digits = line.size() - 1;
    if (digits % 2 != 0)
        return QStringLiteral("it holds an odd number of hex digits (%1)").arg(digits);
    if (digits < 10)
        return QStringLiteral("it is too short for a record (%1 hex digits, at least 10 are needed)")
            .arg(digits);

    const auto byteAt = [line](qsizetype k) {
        return hexValue(line[1 + 2 * k].unicode()) * 16 + hexValue(line[2 + 2 * k].unicode());
    };
    const qsizetype bytes = digits / 2;
    const int count = byteAt(0);
    const qsizetype held = bytes - 5;
    if (held != count)
        return QStringLiteral("the byte count says %1, the line holds %2").arg(dataBytes(count)).arg(held);
    int sum = 0;
    for (qsizetype k = 0; k + 1 < bytes; ++k)
        sum += byteAt(k);
    const int expected = -sum & 0xFF;
    const int actual = byteAt(bytes - 1);
    if (actual != expected)
        return QStringLiteral("the checksum is %1, it should be %2").arg(hexByte(actual), hexByte(expected));
    type = byteAt(3);
    const int size = dataBytesOfType(type);
    if (size == -2)
        return QStringLiteral("the record type is %1, the known types are 00 to 05").arg(hexByte(type));
    if (size >= 0 && count != size)
        return QStringLiteral("a record of type %1 holds %2, this one holds %3")
            .arg(hexByte(type), dataBytes(size))
            .arg(count);
    return {};
}

} // namespace

void IntelHexCheck::fail(int line, const QString &problem) {
    m_problemLine = line;
    m_problem = problem;
}

void IntelHexCheck::addLine(QStringView line) {
    const int number = ++m_lines;
    if (!ok())
        return;
    QStringView record = withoutTrailingBlanks(line);
    // An empty line sends nothing: the instrument never sees it.
    if (record.isEmpty())
        return;
    // A DOS end-of-file mark is the file's last character: anything but blanks after it is wrong, and it
    // was wrong on its own line.
    if (m_dosEndLine != 0) {
        fail(m_dosEndLine,
             QStringLiteral("the end-of-file mark (the character 0x1A) is not at the end of the "
                            "file: line %1 follows it")
                 .arg(number));
        return;
    }
    if (record.endsWith(DosEndOfFile)) {
        m_dosEndLine = number;
        record = withoutTrailingBlanks(record.chopped(1));
        if (record.isEmpty())
            return;
    }
    if (m_endOfFileLine != 0) {
        fail(number,
             QStringLiteral("there is more after the end-of-file record of line %1").arg(m_endOfFileLine));
        return;
    }
    int type = -1;
    const QString problem = recordProblem(record, type);
    if (!problem.isEmpty()) {
        fail(number, problem);
        return;
    }
    m_lastRecordLine = number;
    if (type == EndOfFileType)
        m_endOfFileLine = number;
}

void IntelHexCheck::finish() {
    // Where the record should have been: after the last record.
    if (ok() && m_endOfFileLine == 0)
        fail(m_lastRecordLine + 1, QStringLiteral("the end-of-file record (:00000001FF) is missing"));
}

HexProblem firstIntelHexProblem(const QStringList &lines) {
    IntelHexCheck check;
    for (const QString &line : lines)
        check.addLine(line);
    check.finish();
    return {check.problemLine(), check.problem()};
}
