#include "portmap.h"

#include "settingslines.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <QtGlobal>

namespace PortMap {
namespace {

const char *const EnvironmentVariable = "CORVANE_PORT_MAP";
constexpr int HighestNumber = 32767;

QString &settingsFileOverride() {
    static QString path;
    return path;
}

// The last map parsed from each kind of source, by the text it came from: a command with a thousand
// ports reads the same map at each open, and parsing it each time would cost more than the uploads.
// An edited map is a new text, so it still counts at the next read.
enum Slot { FromVariable, FromFile };
template <typename Parse> Map parsedOnce(Slot slot, const QByteArray &text, Parse parse) {
    struct Last {
        bool valid = false;
        QByteArray text;
        Map map;
    };
    static QMutex lock;
    static Last last[2];
    QMutexLocker locked(&lock);
    Last &kept = last[slot];
    if (!kept.valid || kept.text != text) {
        kept.map = parse();
        kept.text = text;
        kept.valid = true;
    }
    return kept.map;
}

// What is wrong with a key that is no COM number, or nothing when it is one.
std::optional<QString> keyProblem(const QString &key) {
    static const QRegularExpression number(QStringLiteral("^[+-]?[0-9]+$"));
    static const QRegularExpression comName(QStringLiteral("^COM([0-9]+)$"),
                                            QRegularExpression::CaseInsensitiveOption);
    if (const QRegularExpressionMatch com = comName.match(key); com.hasMatch())
        return QStringLiteral("\"%1=\" is not understood: write the number alone, as in \"%2=\"")
            .arg(key, com.captured(1));
    if (!number.match(key).hasMatch())
        return QStringLiteral("\"%1\" is not understood: an entry is a COM number, \"=\" and an address")
            .arg(key);
    return std::nullopt;
}

// One "n=address" entry, its key a number, into the map, or a warning that says what is wrong with it.
void addEntry(Map &map, QMap<int, int> &seenAt, const QString &key, QString value, const Problem &at) {
    const auto warn = [&](const QString &what) { map.warnings << Problem{at.where, at.line, what}; };
    bool ok = false;
    const int n = key.toInt(&ok);
    if (!ok || n < 1 || n > HighestNumber) {
        warn(
            QStringLiteral("COM%1 is out of range: the numbers go from 1 to %2").arg(key).arg(HighestNumber));
        return;
    }
    value = value.trimmed();
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
        value = value.mid(1, value.size() - 2).trimmed();
    if (value.isEmpty()) {
        warn(QStringLiteral("COM%1 has no address").arg(n));
        return;
    }
    if (map.table.contains(n)) {
        const QString earlier = at.where == QLatin1String(EnvironmentVariable) ? QStringLiteral("entry %1")
                                                                               : QStringLiteral("line %1");
        warn(QStringLiteral("COM%1 is given twice (also at %2): this one counts")
                 .arg(n)
                 .arg(earlier.arg(seenAt[n])));
    }
    map.table.insert(n, value);
    seenAt.insert(n, at.line);
}

} // namespace

QString Problem::text() const {
    if (line == 0)
        return where + QStringLiteral(": ") + what;
    const QString unit =
        where == QLatin1String(EnvironmentVariable) ? QStringLiteral("entry") : QStringLiteral("line");
    return QStringLiteral("%1, %2 %3: %4").arg(where, unit).arg(line).arg(what);
}

QMap<int, QString> builtIn() {
#ifdef Q_OS_WIN
    QMap<int, QString> map;
    for (int n = 1; n <= 16; ++n)
        map.insert(n, QStringLiteral("COM%1").arg(n));
    return map;
#else
    QMap<int, QString> map;
    for (int n = 1; n <= 4; ++n)
        map.insert(n, QStringLiteral("/dev/ttyS%1").arg(n - 1));
    for (int n = 5; n <= 12; ++n)
        map.insert(n, QStringLiteral("/dev/ttyUSB%1").arg(n - 5));
    for (int n = 13; n <= 16; ++n)
        map.insert(n, QStringLiteral("/dev/ttyACM%1").arg(n - 13));
    return map;
#endif
}

namespace {

Map parseEntries(const QString &text, const QString &where) {
    Map map;
    map.origin = {Source::Environment, where};
    QMap<int, int> seenAt;
    const QStringList entries = text.split(QLatin1Char(','));
    int index = 0;
    for (const QString &entry : entries) {
        ++index;
        if (entry.trimmed().isEmpty())
            continue;
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        if (eq < 0) {
            map.warnings << Problem{
                where, index,
                QStringLiteral("\"%1\" is not understood: an entry is a COM number, \"=\" and "
                               "an address")
                    .arg(entry.trimmed())};
            continue;
        }
        const QString key = entry.left(eq).trimmed();
        if (const std::optional<QString> problem = keyProblem(key)) {
            map.warnings << Problem{where, index, *problem};
            continue;
        }
        addEntry(map, seenAt, key, entry.mid(eq + 1), Problem{where, index, {}});
    }
    if (map.table.isEmpty() && !text.trimmed().isEmpty()) {
        map.error = map.warnings.isEmpty() ? Problem{where, 0, QStringLiteral("no port can be read from it")}
                                           : map.warnings.constFirst();
    }
    return map;
}

// The settings file's groups besides [ports], each with the keys the program keeps in it. A group or key
// added here is added to the shapes tests/support/oracles.cpp allows the built-in table with, too.
struct OtherGroup {
    const char *name;
    QList<const char *> keys;
};
const QList<OtherGroup> &otherGroups() {
    static const QList<OtherGroup> groups{{FilesGroup, {LastFolderKey}},
                                          {RecordGroup, {RecordTagsKey, RecordPathKey}}};
    return groups;
}

// A line as a problem quotes it: its first characters.
QString shown(const QString &line) {
    return line.left(60);
}

Map parseSettingsLines(QByteArrayView bytes, const QString &path) {
    static const QRegularExpression portKey(QStringLiteral("^(COM)?[+-]?[0-9]+$"),
                                            QRegularExpression::CaseInsensitiveOption);
    Map map;
    map.origin = {Source::SettingsFile, path};
    QMap<int, int> seenAt;
    enum class Group { None, Ports, Other, Unknown };
    Group group = Group::None;
    const OtherGroup *other = nullptr;
    bool portsGroup = false;
    const auto fail = [&](int line, const QString &what) {
        if (!map.error)
            map.error = Problem{path, line, what};
    };
    using Kind = SettingsLines::Line::Kind;
    for (const SettingsLines::Line &line : SettingsLines::split(bytes)) {
        const int lineNumber = line.number;
        switch (line.kind) {
        case Kind::Blank:
            continue;
        case Kind::NotText:
            fail(lineNumber, QStringLiteral("the line is not understood: %1").arg(line.notText));
            continue;
        case Kind::Other:
            fail(lineNumber, QStringLiteral("\"%1\" is not understood").arg(shown(line.text)));
            continue;
        case Kind::Group: {
            const QString &name = line.name;
            other = nullptr;
            if (name == QLatin1String("ports")) {
                group = Group::Ports;
                portsGroup = true;
                continue;
            }
            for (const OtherGroup &known : otherGroups()) {
                if (name == QLatin1String(known.name))
                    other = &known;
            }
            group = other ? Group::Other : Group::Unknown;
            if (other)
                continue;
            if (name.trimmed().compare(QLatin1String("ports"), Qt::CaseInsensitive) == 0)
                fail(lineNumber,
                     QStringLiteral("the group is written \"%1\"; only \"[ports]\" is read").arg(line.text));
            else
                fail(lineNumber,
                     QStringLiteral("\"%1\" is not a group this program reads").arg(shown(line.text)));
            continue;
        }
        case Kind::Entry:
            break;
        }
        const QString &key = line.name;
        switch (group) {
        case Group::Ports:
            if (const std::optional<QString> problem = keyProblem(key))
                fail(lineNumber, *problem);
            else
                addEntry(map, seenAt, key, line.value, Problem{path, lineNumber, {}});
            break;
        case Group::Other:
            if (!other->keys.contains(key))
                fail(lineNumber, QStringLiteral("\"%1=\" is not a setting of the [%2] group")
                                     .arg(shown(key), QLatin1String(other->name)));
            break;
        case Group::None:
            if (portKey.match(key).hasMatch())
                fail(lineNumber,
                     QStringLiteral("\"%1=\" looks like a port entry, but it is not in the [ports] group")
                         .arg(shown(key)));
            else
                fail(lineNumber,
                     QStringLiteral("\"%1\" is not understood: it is in no group").arg(shown(line.text)));
            break;
        case Group::Unknown:
            // Its group was the error already.
            break;
        }
    }
    if (map.error) {
        map.table.clear();
        return map;
    }
    // A file that says nothing of ports leaves the built-in table; one with a [ports] group that names
    // none does not.
    if (portsGroup && map.table.isEmpty())
        map.error = map.warnings.isEmpty()
                        ? Problem{path, 0, QStringLiteral("its [ports] group names no port")}
                        : map.warnings.constFirst();
    return map;
}

} // namespace

Map parse(const QString &text, const QString &where) {
    return parsedOnce(FromVariable, (where + QChar(0) + text).toUtf8(),
                      [&] { return parseEntries(text, where); });
}

Map parseSettings(QByteArrayView bytes, const QString &path) {
    return parseSettingsLines(bytes, path);
}

Map fromSettingsFile(const QString &path) {
    Map map;
    map.origin = {Source::SettingsFile, path};
    const SettingsLines::File file = SettingsLines::read(path);
    if (!file.problem.isEmpty())
        map.error = Problem{path, 0, file.problem};
    if (!file.exists || !file.problem.isEmpty())
        return map;
    return parsedOnce(FromFile, path.toUtf8() + '\0' + file.bytes,
                      [&] { return parseSettingsLines(file.bytes, path); });
}

Map read() {
    if (qEnvironmentVariableIsSet(EnvironmentVariable))
        return parse(qEnvironmentVariable(EnvironmentVariable));
    const QString path = settingsFilePath();
    Map fromFile = fromSettingsFile(path);
#ifdef Q_OS_WIN
    // COM1 to COM16 are the system's own ports under their own names: the file points some numbers
    // elsewhere (a device server as COM7) and takes none of the others away.
    if (!fromFile.table.isEmpty() && !fromFile.error) {
        const QMap<int, QString> named = fromFile.table;
        fromFile.table = builtIn();
        fromFile.table.insert(named);
        return fromFile;
    }
#endif
    if (!fromFile.table.isEmpty() || fromFile.error)
        return fromFile;
    Map map;
    map.table = builtIn();
    map.warnings = fromFile.warnings;
    return map;
}

QString settingsFilePath() {
    if (!settingsFileOverride().isEmpty())
        return settingsFileOverride();
        // Worked out here, not by QSettings, which reads the file as soon as it is made.
#ifdef Q_OS_WIN
    // %LOCALAPPDATA%: the ports are this computer's, not for a roaming profile to carry elsewhere.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
#else
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    const QString base = xdg.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : xdg;
#endif
    return QDir::cleanPath(base + QStringLiteral("/corvane/corvane.ini"));
}

void setSettingsFilePath(const QString &path) {
    settingsFileOverride() = path;
}

QMap<int, QString> table() {
    return read().table;
}

QString address(int n) {
    return table().value(n);
}

Origin origin() {
    return read().origin;
}

} // namespace PortMap
