/*
 * Checks a block of Intel HEX text and stops at the first problem, which it returns as a readable
 * message. checkIntelHex walks the text once, counting line ends and cutting out the digits after
 * each ':', and recordProblem judges those digits and hands back the record type. From that type
 * the walk knows when the end-of-file record has passed and only line ends may still come.
 */
#include "hexcheck.h"

namespace {

bool isLineEnd(char c) {
    return c == '\r' || c == '\n';
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

QString hexByte(int value) {
    return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')).toUpper();
}

// Data bytes each record type must carry; -1 for any number.
int sizeForType(int type) {
    // -2 marks an unknown type. recordProblem tests for it before it compares sizes, so it must
    // stay distinct from -1.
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

// One record without its ':'; empty when it is sound.
QString recordProblem(const QByteArray &digits, int *type) {
    // This has to come before the decoding, because QByteArray::fromHex skips characters that are
    // not hex digits and would hide them.
    for (const char c : digits) {
        if (!isHexDigit(c))
            return c > ' ' && c < 0x7F ? QStringLiteral("'%1' is not a hex digit").arg(QLatin1Char(c))
                                       : QStringLiteral("0x%1 is not a hex digit").arg(hexByte(quint8(c)));
    }
    if (digits.size() % 2 != 0)
        return QStringLiteral("odd number of hex digits (%1)").arg(digits.size());
    // Ten digits are the five bytes that even a record without data has: count, two address bytes,
    // type and checksum.
    if (digits.size() < 10)
        return QStringLiteral("too short (%1 hex digits)").arg(digits.size());
    const QByteArray bytes = QByteArray::fromHex(digits);
    const int count = quint8(bytes[0]);
    const int held = int(bytes.size()) - 5;
    if (held != count)
        return QStringLiteral("count field says %1 data bytes, record holds %2").arg(count).arg(held);
    *type = quint8(bytes[3]);
    const int size = sizeForType(*type);
    if (size == -2)
        return QStringLiteral("unknown type %1").arg(hexByte(*type));
    if (size >= 0 && count != size)
        return QStringLiteral("type %1 needs %2 data bytes, has %3").arg(hexByte(*type)).arg(size).arg(count);
    // The checksum is the negated sum of the bytes before it, kept to 8 bits. For 00000001FF the
    // sum is 01, so FF is expected.
    quint8 sum = 0;
    for (qsizetype i = 0; i + 1 < bytes.size(); ++i)
        sum = quint8(sum + quint8(bytes[i]));
    const quint8 expected = quint8(-sum);
    const quint8 actual = quint8(bytes.back());
    if (actual != expected)
        return QStringLiteral("checksum %1, expected %2").arg(hexByte(actual), hexByte(expected));
    return {};
}

} // namespace

HexCheckResult checkIntelHex(const QByteArray &text) {
    HexCheckResult result;
    const auto refuse = [&result](const QString &problem) {
        result.ok = false;
        result.problem = problem;
        return result;
    };
    bool ended = false;
    qsizetype pos = 0;
    const qsizetype size = text.size();
    for (;;) {
        while (pos < size && isLineEnd(text[pos])) {
            ++result.lineEndCharacters;
            ++pos;
        }
        if (pos == size)
            break;
        if (text[pos] != ':')
            return refuse(QStringLiteral("byte %1: 0x%2 where a record should start with ':'")
                              .arg(pos)
                              .arg(hexByte(quint8(text[pos]))));
        if (ended)
            return refuse(QStringLiteral("record %1 follows the end-of-file record").arg(result.records + 1));
        // Starting past the ':' makes every round move forward. Two colons in a row give an empty
        // record, refused as too short.
        qsizetype end = pos + 1;
        while (end < size && text[end] != ':' && !isLineEnd(text[end]))
            ++end;
        // Counted before the check, so a refusal names the bad record itself, numbered from 1.
        ++result.records;
        int type = -1;
        const QString problem = recordProblem(text.mid(pos + 1, end - pos - 1), &type);
        if (!problem.isEmpty())
            return refuse(QStringLiteral("record %1: %2").arg(result.records).arg(problem));
        ended = type == 0x01;
        pos = end;
    }
    if (result.records == 0)
        return refuse(QStringLiteral("no records"));
    if (!ended)
        return refuse(QStringLiteral("no end-of-file record"));
    result.ok = true;
    return result;
}
