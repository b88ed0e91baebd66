#include "printable.h"

namespace Printable {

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
            i += 2;
        } else {
            out += char(c);
        }
    }
    return out;
}

} // namespace Printable
