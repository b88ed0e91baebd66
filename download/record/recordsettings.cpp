/*
 * Turns the [record] group of the settings file into the record's place and the tags its lines
 * carry. read() fetches the file's bytes and hands them to parse(), which walks the split lines,
 * gives each tag's text to RecordTag::parse() and keeps the first thing it cannot use in
 * `problem`. A caller must look at `problem` before it uses the tags or file(), because parse()
 * goes on filling the settings after a bad line.
 */
#include "recordsettings.h"

#include "portmap.h"
#include "settingslines.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

namespace RecordTag {

// The first character takes one of the LongestKey places, so the pattern allows 31 more after it
// for a limit of 32. An empty key does not match.
bool isKey(const QString &key) {
    static const QRegularExpression word(
        QStringLiteral("^[A-Za-z0-9][A-Za-z0-9_.-]{0,%1}$").arg(LongestKey - 1));
    return word.match(key).hasMatch();
}

std::optional<std::pair<QString, QString>> parse(const QString &text, QString *why) {
    const auto refuse = [why](const QString &reason) -> std::optional<std::pair<QString, QString>> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    // The first "=" splits key from value, so a value may hold more of them: "site=Lab=2" gives
    // the key "site" and the value "Lab=2". "site=" is a tag with an empty value.
    const qsizetype eq = text.indexOf(QLatin1Char('='));
    if (eq < 0)
        return refuse(QStringLiteral("a tag is KEY=VALUE, as in operator=anna"));
    const QString key = text.left(eq);
    // A refused key is quoted up to 40 characters (32 + 8), enough to show that it is too long
    // without filling the message.
    if (!isKey(key))
        return refuse(
            QStringLiteral("\"%1\" is no tag key: a short word of letters, digits, \"_\", \"-\" and "
                           "\".\", at most %2 characters")
                .arg(key.left(LongestKey + 8))
                .arg(LongestKey));
    const QString value = text.mid(eq + 1);
    if (value.size() > LongestValue)
        return refuse(QStringLiteral("the value of the tag \"%1\" is longer than %2 characters")
                          .arg(key)
                          .arg(LongestValue));
    return std::make_pair(key, value);
}

} // namespace RecordTag

// A path from the settings means a record shared by a group, with that mode's rules for folder and
// file; without one it is the user's private record.
RecordFile RecordSettings::file() const {
    if (path.isEmpty())
        return RecordFile();
    return RecordFile(path, RecordFile::DefaultLimit, RecordFile::Sharing::Group);
}

RecordSettings RecordSettings::read() {
    const QString path = PortMap::settingsFilePath();
    // The port map's rules: the same file, read the same way.
    const SettingsLines::File file = SettingsLines::read(path);
    if (!file.problem.isEmpty()) {
        RecordSettings settings;
        settings.problem = QStringLiteral("%1: %2").arg(path, file.problem);
        return settings;
    }
    return parse(file.bytes, path);
}

RecordSettings RecordSettings::parse(QByteArrayView bytes, const QString &where) {
    RecordSettings settings;
    const QLatin1String group(PortMap::RecordGroup);
    const QLatin1String tagsKey(PortMap::RecordTagsKey);
    const QLatin1String pathKey(PortMap::RecordPathKey);
    // The line each tag key was first given on, so that a repeated key can name it.
    QMap<QString, int> tagLines;
    int pathLine = 0;
    // The first problem is kept and later ones are dropped, so the message points at the topmost
    // bad line.
    const auto fail = [&](int line, const QString &what) {
        if (settings.problem.isEmpty())
            settings.problem = QStringLiteral("%1, line %2: %3").arg(where).arg(line).arg(what);
    };
    bool inRecord = false;
    for (const SettingsLines::Line &line : SettingsLines::split(bytes)) {
        const int lineNumber = line.number;
        if (line.kind == SettingsLines::Line::Kind::Blank)
            continue;
        if (line.kind == SettingsLines::Line::Kind::Group) {
            // Set anew at each group heading, so the group may appear more than once, and lines
            // before the first heading are skipped.
            inRecord = line.name == group;
            continue;
        }
        // The other groups are the port map's and the window's.
        if (!inRecord)
            continue;
        if (line.kind == SettingsLines::Line::Kind::NotText) {
            fail(lineNumber, QStringLiteral("the line is not understood: %1").arg(line.notText));
            continue;
        }
        // A line in the group that is no entry gets an empty key and so ends in the last branch,
        // which quotes its text.
        const bool entry = line.kind == SettingsLines::Line::Kind::Entry;
        const QString key = entry ? line.name : QString();
        const QString value = entry ? SettingsLines::blanksTrimmed(line.value) : QString();
        if (key == tagsKey) {
            QString why;
            const auto tag = RecordTag::parse(value, &why);
            if (!tag) {
                fail(lineNumber, why);
            } else if (tagLines.contains(tag->first)) {
                fail(lineNumber, QStringLiteral("the tag \"%1\" is given twice (also on line %2)")
                                     .arg(tag->first)
                                     .arg(tagLines.value(tag->first)));
            } else {
                settings.tags.insert(tag->first, tag->second);
                tagLines.insert(tag->first, lineNumber);
            }
        } else if (key == pathKey) {
            if (pathLine > 0)
                fail(lineNumber,
                     QStringLiteral("the record's path is given twice (also on line %1)").arg(pathLine));
            else if (!QDir::isAbsolutePath(value))
                fail(lineNumber, QStringLiteral("the record's path must be a whole path: \"%1\"").arg(value));
            // Stored even when the path was just refused; `problem` is set by then, and that stops
            // the line from being written.
            settings.path = QDir::cleanPath(value);
            pathLine = lineNumber;
        } else {
            fail(lineNumber, QStringLiteral("\"%1\" is not a setting of the [%2] group: %3= or %4=")
                                 .arg(line.text.left(60), group, tagsKey, pathKey));
        }
    }
    return settings;
}
