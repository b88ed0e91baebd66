/*
 * Escapes text for display and for JSON by copying it piece by piece and replacing only what must
 * not appear raw.
 */
#include "printable.h"

#include "filenames.h"

namespace Printable {

QString shown(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Asked before mustEscape(), so that a character standing for a raw file name byte is
        // shown as that byte.
        if (const int byte = FileNames::escapedByte(c); byte >= 0)
            out += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
        else if (mustEscape(u))
            out += escaped(u);
        else
            out += c;
    }
    return out;
}

QByteArray escapedJson(const QByteArray &json) {
    QByteArray out;
    out.reserve(json.size());
    for (qsizetype i = 0; i < json.size(); ++i) {
        const uchar c = uchar(json[i]);
        if (c == 0x7F) {
            out += "\\u007f";
        } else if (c == 0xC2 && i + 1 < json.size() && uchar(json[i + 1]) >= 0x80 &&
                   uchar(json[i + 1]) <= 0x9F) {
            out += "\\u00" + QByteArray::number(uchar(json[i + 1]), 16);
            ++i;
        } else if (const char16_t bidi = bidiControlAt(json, i)) {
            out += "\\u" + QByteArray::number(int(bidi), 16);
            // The control takes three bytes; the loop steps over the third.
            i += 2;
        } else {
            out += char(c);
        }
    }
    return out;
}

} // namespace Printable
