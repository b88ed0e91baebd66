#pragma once

#include <QByteArray>
#include <QString>

// File names as the system has them: bytes. A name that is not valid UTF-8 (Latin-1 from an older share,
// say) still opens: each byte that is not part of a valid UTF-8 character becomes a character of its own,
// U+DC80 to U+DCFF, which turns back into the same byte, whatever the locale.
namespace FileNames {

QString decode(const QByteArray &bytes);
QByteArray encode(const QString &name);

// The byte a character stands for, or -1 for an ordinary character.
int escapedByte(QChar c);

// `name` with each byte that is not UTF-8 written as \xNN: for text that must be valid Unicode (JSON).
QString shown(const QString &name);

// The whole path of a file named relative to the working directory, however deep that is (Qt gives up
// on a working directory longer than PATH_MAX, and a record would keep only "f.hex").
QString absolute(const QString &path);

} // namespace FileNames
