#include "lineaddress.h"

LineAddress LineAddress::parse(const QString &text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    // A device path never holds "://"; an address that does names a kind of line, which must be known.
    if (trimmed.contains(QLatin1String("://")))
        return {Kind::Unsupported, trimmed};
    return {Kind::Device, trimmed};
}
