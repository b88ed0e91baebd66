/*
 * Reads a port number back from a list entry in three steps: cut off the prefix, scan the leading
 * number, round it to 16 bits. The scan reports too many digits as infinity, and the rounding
 * turns that into the overflow Failure.
 */
#include "portnumber.h"

#include "failure.h"

#include <cmath>

double leadingNumber(const QString &text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && (text[i] == QLatin1Char(' ') || text[i] == QLatin1Char('\t')))
        ++i;
    const qsizetype start = i;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
        ++i;
    const auto isDigit = [&](qsizetype k) {
        return k < n && text[k] >= QLatin1Char('0') && text[k] <= QLatin1Char('9');
    };
    qsizetype digits = 0;
    while (isDigit(i)) {
        ++i;
        ++digits;
    }
    if (i < n && text[i] == QLatin1Char('.')) {
        ++i;
        while (isDigit(i)) {
            ++i;
            ++digits;
        }
    }
    // A lone sign or point counts as no number.
    if (digits == 0)
        return 0.0;
    // Locale-independent; only a run of digits too long for a double fails, and that is an overflow.
    bool ok = false;
    const double value = text.mid(start, i - start).toDouble(&ok);
    if (!ok)
        return text[start] == QLatin1Char('-') ? -HUGE_VAL : HUGE_VAL;
    return value;
}

qint16 roundToInt16(double value) {
    if (!std::isfinite(value))
        throw Failure(Failure::Overflow, QStringLiteral("Overflow"));
    double whole = std::floor(value);
    const double fraction = value - whole;
    // The floor of -2.5 is -3, which is odd, so it goes up to -2.
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0))
        whole += 1.0;
    // Checked after rounding: 32767.5 becomes 32768 and is refused, while -32768.5 becomes -32768
    // and passes.
    if (whole > 32767.0 || whole < -32768.0)
        throw Failure(Failure::Overflow, QStringLiteral("Overflow"));
    return qint16(whole);
}

qint16 portNumberFromEntry(const QString &entry) {
    return roundToInt16(leadingNumber(entry.trimmed().mid(3)));
}
