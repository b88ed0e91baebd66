#include "filenames.h"

#include <QDir>
#include <QFileInfo>
#include <cstdlib>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace FileNames {
namespace {

constexpr char16_t EscapeBase = 0xDC00;

// The length of a valid UTF-8 character at `i`, or 0.
int validLength(const QByteArray &bytes, qsizetype i) {
    const auto at = [&](qsizetype k) { return uchar(bytes[k]); };
    const uchar lead = at(i);
    int length = 0;
    char32_t least = 0;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        least = 0x10000;
    } else {
        return 0;
    }
    if (i + length > bytes.size())
        return 0;
    char32_t code = lead & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k) {
        if ((at(i + k) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (at(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and code points past Unicode are not valid UTF-8.
    if (code < least || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return 0;
    return length;
}

} // namespace

QString decode(const QByteArray &bytes) {
    QString name;
    name.reserve(bytes.size());
    qsizetype run = 0; // start of the valid UTF-8 run not yet added
    for (qsizetype i = 0; i < bytes.size();) {
        const int length = validLength(bytes, i);
        if (length > 0) {
            i += length;
            continue;
        }
        name += QString::fromUtf8(bytes.constData() + run, i - run);
        name += QChar(char16_t(EscapeBase + uchar(bytes[i])));
        run = ++i;
    }
    name += QString::fromUtf8(bytes.constData() + run, bytes.size() - run);
    return name;
}

int escapedByte(QChar c) {
    const char16_t u = c.unicode();
    return u >= EscapeBase + 0x80 && u <= EscapeBase + 0xFF ? int(u - EscapeBase) : -1;
}

QString shown(const QString &name) {
    QString out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const int byte = escapedByte(name[i]);
        if (byte >= 0 && !(i > 0 && name[i - 1].isHighSurrogate()))
            out += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
        else
            out += name[i];
    }
    return out;
}

QByteArray encode(const QString &name) {
    QByteArray bytes;
    bytes.reserve(name.size());
    qsizetype run = 0;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const int byte = escapedByte(name[i]);
        // A low surrogate after a high one is half of an ordinary character, not an escaped byte.
        if (byte < 0 || (i > 0 && name[i - 1].isHighSurrogate()))
            continue;
        bytes += QStringView(name).mid(run, i - run).toUtf8();
        bytes += char(byte);
        run = i + 1;
    }
    bytes += QStringView(name).mid(run).toUtf8();
    return bytes;
}

QString absolute(const QString &path) {
    if (path.isEmpty() || QDir::isAbsolutePath(path) || !QDir::currentPath().isEmpty())
        return QFileInfo(path).absoluteFilePath();
#ifdef Q_OS_UNIX
    // glibc finds a working directory of any depth when it may size the buffer itself.
    if (char *current = ::getcwd(nullptr, 0)) {
        const QString folder = decode(QByteArray(current));
        std::free(current);
        return QDir::cleanPath(folder + QLatin1Char('/') + path);
    }
#endif
    return QFileInfo(path).absoluteFilePath();
}

} // namespace FileNames
