#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <optional>

// The settings file as each of its readers takes it (the port map, the record's group): one set of rules,
// so a line one reader understands is the line the other sees.
namespace SettingsLines {

// A larger settings file is not read.
inline constexpr qint64 LargestFile = 1024 * 1024;

struct Line {
    enum class Kind {
        Blank,   // empty, blanks only, or a comment (";" or "#" first)
        Group,   // "[name]"
        Entry,   // "key=value"
        Other,   // anything else: not understood
        NotText, // bytes that are no text: not understood either
    };
    int number = 0; // counted from 1
    Kind kind = Kind::Blank;
    QString text;    // the line, blanks trimmed
    QString name;    // a group's name between its brackets, an entry's key with its blanks trimmed
    QString value;   // an entry's value: all after the first "=", as it stands
    QString notText; // NotText: why
};

// CR, LF and CR LF each end a line; a byte order mark at the start (a Windows editor's) is passed over.
QList<Line> split(QByteArrayView bytes);

// Blanks around a line or a key: spaces and tabs only. Any other character that some editor shows as a
// line break, or not at all, makes the line one that is not understood.
QString blanksTrimmed(QStringView text);

// The file at `path`, looked at before it is opened: a pipe or a device would hold the program, a huge
// file its memory.
struct File {
    bool exists = false;
    QByteArray bytes;
    QString problem; // why it is not read ("it is not a regular file, so it is not read"); empty when read
};
File read(const QString &path);

} // namespace SettingsLines
