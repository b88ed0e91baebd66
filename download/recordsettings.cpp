/*
 * Reads the upload record's settings, its tags and its path, from one group of the settings file
 * that the port map also uses. RecordSettings::read finds the file, checks its kind and size, and
 * passes the bytes to RecordSettings::parse, which walks them line by line and gives each tag's
 * text to RecordTag::parse. Nothing is thrown: what goes wrong is put into the result's problem,
 * with the file and, for a bad line, its number. RecordSettings::file then turns the path that was
 * read into the record file to append to.
 */
#include "recordsettings.h"

#include "portmap.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

namespace {

// The port map's limit: a larger settings file is not read.
constexpr qint64 LargestSettingsFile = 1024 * 1024;

// Takes off spaces and tabs only. Works on a view, so the text is copied once, at the end; text
// that is all blanks comes back empty.
QString blanksTrimmed(QStringView text) {
    while (!text.isEmpty() && (text.front() == u' ' || text.front() == u'\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == u' ' || text.back() == u'\t'))
        text.chop(1);
    return text.toString();
}

} // namespace

namespace RecordTag {

// The first character has a class of its own, so a key can't be empty or begin with a dot or a
// dash. It also counts towards the length, hence LongestKey - 1 for the rest.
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
    // The first "=" divides: "a=b=c" is the key "a" with the value "b=c". Blanks around it are not
    // trimmed here, so "a =b" is refused for its key.
    const qsizetype eq = text.indexOf(QLatin1Char('='));
    if (eq < 0)
        return refuse(QStringLiteral("a tag is KEY=VALUE, as in operator=anna"));
    const QString key = text.left(eq);
    if (!isKey(key))
        return refuse(
            QStringLiteral("\"%1\" is no tag key: a short word of letters, digits, \"_\", \"-\" and "
                           "\".\", at most %2 characters")
                .arg(key.left(LongestKey + 8))
                .arg(LongestKey));
    // An empty value is accepted: "a=" gives the key "a" with nothing behind it.
    const QString value = text.mid(eq + 1);
    if (value.size() > LongestValue)
        return refuse(QStringLiteral("the value of the tag \"%1\" is longer than %2 characters")
                          .arg(key)
                          .arg(LongestValue));
    return std::make_pair(key, value);
}

} // namespace RecordTag

RecordFile RecordSettings::file() const {
    if (path.isEmpty())
        return RecordFile();
    return RecordFile(path, RecordFile::DefaultLimit, RecordFile::Sharing::Group);
}

RecordSettings RecordSettings::read() {
    const QString path = PortMap::settingsFilePath();
    const QFileInfo info(path);
    RecordSettings settings;
    // A missing file is no problem and gives empty settings. A symbolic link whose target is gone
    // also counts as not existing, but it goes on to the next check and is reported.
    if (!info.exists() && !info.isSymLink())
        return settings;
    // The port map's rules: a pipe or a device would hold the program, a huge file its memory.
    if (!info.isFile()) {
        settings.problem = QStringLiteral("%1: it is not a regular file, so it is not read").arg(path);
        return settings;
    }
    QFile file(path);
    if (info.size() > LargestSettingsFile || !file.open(QIODevice::ReadOnly)) {
        settings.problem = info.size() > LargestSettingsFile
                               ? QStringLiteral("%1: it is larger than 1 MB, so it is not read").arg(path)
                               : QStringLiteral("%1: it cannot be read: %2").arg(path, file.errorString());
        return settings;
    }
    // The read is capped as well, since the file may have grown after its size was looked at.
    return parse(file.read(LargestSettingsFile), path);
}

RecordSettings RecordSettings::parse(QByteArrayView bytes, const QString &where) {
    RecordSettings settings;
    const QLatin1String group(PortMap::RecordGroup);
    const QLatin1String tagsKey(PortMap::RecordTagsKey);
    const QLatin1String pathKey(PortMap::RecordPathKey);
    QMap<QString, int> tagLines;
    // Lines count from 1, so 0 means that no path has been seen yet.
    int pathLine = 0;
    // Keeps the first problem only. The parsing goes on after it, so good tags further down are
    // still taken.
    const auto fail = [&](int line, const QString &what) {
        if (settings.problem.isEmpty())
            settings.problem = QStringLiteral("%1, line %2: %3").arg(where).arg(line).arg(what);
    };
    // A file saved by a Windows editor may begin with a byte order mark.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes = bytes.sliced(3);
    bool inRecord = false;
    int lineNumber = 0;
    qsizetype at = 0;
    while (at < bytes.size()) {
        // CR, LF and CR LF each end a line.
        qsizetype end = at;
        while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n')
            ++end;
        const QString line = blanksTrimmed(QString::fromUtf8(bytes.sliced(at, end - at)));
        // Steps over the line's end: in "a\r\nb" the end is at 1 and the next line starts at 3.
        // After a last line without an end this lands one past the size, which the loop's
        // condition allows for.
        at = end + (end + 1 < bytes.size() && bytes[end] == '\r' && bytes[end + 1] == '\n' ? 2 : 1);
        // Blank lines and comments count too, so the number in a problem is the one an editor
        // shows.
        ++lineNumber;
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            // Any other group's header ends this one. The group may come again later in the file;
            // its tags and path are then checked for repeats against the earlier ones.
            inRecord = line.mid(1, line.size() - 2) == group;
            continue;
        }
        // The other groups are the port map's and the window's.
        if (!inRecord)
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        const QString key = eq < 0 ? QString() : blanksTrimmed(QStringView(line).left(eq));
        // Everything after the first "=" is the value, a later "=" or "#" included, so a tag's own
        // KEY=VALUE arrives whole.
        const QString value = eq < 0 ? QString() : blanksTrimmed(QStringView(line).mid(eq + 1));
        if (key == tagsKey) {
            QString why;
            const auto tag = RecordTag::parse(value, &why);
            if (!tag) {
                fail(lineNumber, why);
            } else if (tagLines.contains(tag->first)) {
                // The tag's first value stays, and the problem names the line it came from.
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
            settings.path = QDir::cleanPath(value);
            pathLine = lineNumber;
        } else {
            fail(lineNumber, QStringLiteral("\"%1\" is not a setting of the [%2] group: %3= or %4=")
                                 .arg(line.left(60), group, tagsKey, pathKey));
        }
    }
    return settings;
}
