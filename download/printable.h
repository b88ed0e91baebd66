#pragma once

#include <QByteArray>
#include <QString>

// What text from outside (an instrument's reply, a file name, a record edited by hand) may never show
// raw, in a window or on a terminal: control characters, which move the cursor or recolour a terminal,
// and the Unicode bidirectional controls (U+202A-U+202E, U+2066-U+2069), which reorder what follows so
// that "firmware.hex" may show what another name hides.
namespace Printable {

inline bool isBidiControl(char16_t u) {
    return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

inline bool mustEscape(char16_t u) {
    return u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0) || isBidiControl(u);
}

// "\x1b", "\u202e".
inline QString escaped(char16_t u) {
    return u < 0x100 ? QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'))
                     : QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
}

// The bidirectional control whose UTF-8 form starts at `i`, or 0: for JSON, which escapes it as \u202e.
inline char16_t bidiControlAt(const QByteArray &utf8, qsizetype i) {
    if (i + 2 >= utf8.size() || uchar(utf8[i]) != 0xE2)
        return 0;
    const char16_t u = char16_t(0x2000 | ((uchar(utf8[i + 1]) & 0x3F) << 6) | (uchar(utf8[i + 2]) & 0x3F));
    return (uchar(utf8[i + 1]) & 0xC0) == 0x80 && (uchar(utf8[i + 2]) & 0xC0) == 0x80 && isBidiControl(u) ? u
                                                                                                          : 0;
}

// The text as it may be shown: each character above escaped, and a byte of a file name that is not
// UTF-8 shown as that byte. The one form every window text and terminal line uses.
QString shown(const QString &text);

// JSON text (UTF-8) with DEL, the C1 controls and the bidirectional controls written as \u escapes,
// which mean the same to a JSON reader; QJsonDocument escapes only the C0 controls itself.
QByteArray escapedJson(const QByteArray &json);

} // namespace Printable
