#include "portmap.h"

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
constexpr qint64 LargestSettingsFile = 1024 * 1024;
constexpr int HighestNumber = 32767;

QString &settingsFileOverride() {
    static QString path;
    return path;
}

// The last map parsed from each kind of source, by the text it came from: a command with a thousand
// ports reads the same map at each open, and parsing it each time would cost more than the uploads.
// An edited map is a new text, so it still counts at the next read.
enum Slot { FromVariable, FromFile };
template <typename Parse> Map parsedOnce(Slot slot, const QString &text, Parse parse) {
    struct Last {
        bool valid = false;
        QString text;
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

// One "n=address" entry into the map, or a warning that says what is wrong with it.
void addEntry(Map &map, QMap<int, int> &seenAt, const QString &key, QString value, const Problem &at) {
    static const QRegularExpression number(QStringLiteral("^[+-]?[0-9]+$"));
    static const QRegularExpression comName(QStringLiteral("^COM([0-9]+)$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const auto warn = [&](const QString &what) { map.warnings << Problem{at.where, at.line, what}; };
    const QString k = key.trimmed();
    if (const QRegularExpressionMatch com = comName.match(k); com.hasMatch()) {
        warn(QStringLiteral("\"%1=\" is not understood: write the number alone, as in \"%2=\"")
                 .arg(k, com.captured(1)));
        return;
    }
    if (!number.match(k).hasMatch()) {
        warn(QStringLiteral("\"%1\" is not understood: an entry is a COM number, \"=\" and an address")
                 .arg(k));
        return;
    }
    bool ok = false;
    const int n = k.toInt(&ok);
    if (!ok || n < 1 || n > HighestNumber) {
        warn(QStringLiteral("COM%1 is out of range: the numbers go from 1 to %2").arg(k).arg(HighestNumber));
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
        addEntry(map, seenAt, entry.left(eq), entry.mid(eq + 1), Problem{where, index, {}});
    }
    if (map.table.isEmpty() && !text.trimmed().isEmpty()) {
        map.error = map.warnings.isEmpty() ? Problem{where, 0, QStringLiteral("no port can be read from it")}
                                           : map.warnings.constFirst();
    }
    return map;
}

Map parseSettings(const QString &text, const QString &path) {
    Map map;
    map.origin = {Source::SettingsFile, path};
    const QStringList lines = text.split(QLatin1Char('\n'));
    QMap<int, int> seenAt;
    bool inPorts = false;
    bool portsGroup = false;
    std::optional<Problem> firstProblem;
    const auto note = [&](int line, const QString &what) {
        map.warnings << Problem{path, line, what};
        if (!firstProblem)
            firstProblem = map.warnings.constLast();
    };
    static const QRegularExpression portLike(QStringLiteral("^\\s*(COM)?[+-]?[0-9]+\\s*="),
                                             QRegularExpression::CaseInsensitiveOption);
    for (int i = 0; i < lines.size(); ++i) {
        const int lineNumber = i + 1;
        const QString line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            const QString group = line.mid(1, line.size() - 2);
            inPorts = group == QLatin1String("ports");
            portsGroup = portsGroup || inPorts;
            if (!inPorts && group.trimmed().compare(QLatin1String("ports"), Qt::CaseInsensitive) == 0)
                note(lineNumber,
                     QStringLiteral("the group is written \"%1\"; only \"[ports]\" is read").arg(line));
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (inPorts) {
            const qsizetype before = map.warnings.size();
            if (eq < 0)
                map.warnings << Problem{
                    path, lineNumber,
                    QStringLiteral("\"%1\" is not understood: an entry is a COM number, \"=\" "
                                   "and an address")
                        .arg(line)};
            else
                addEntry(map, seenAt, line.left(eq), line.mid(eq + 1), Problem{path, lineNumber, {}});
            if (map.warnings.size() > before && !firstProblem)
                firstProblem = map.warnings.constLast();
        } else if (portLike.match(line).hasMatch()) {
            note(lineNumber,
                 QStringLiteral("\"%1\" looks like a port entry, but it is not in the [ports] group")
                     .arg(line.left(eq).trimmed() + QLatin1Char('=')));
        } else if (eq < 0) {
            note(lineNumber, QStringLiteral("\"%1\" is not understood").arg(line.left(60)));
        }
    }
    // A file that says nothing of ports leaves the built-in table; one that tries and fails does not.
    if (map.table.isEmpty() && (portsGroup || firstProblem)) {
        map.error = firstProblem ? *firstProblem
                                 : Problem{path, 0, QStringLiteral("its [ports] group names no port")};
    }
    return map;
}

} // namespace

Map parse(const QString &text, const QString &where) {
    return parsedOnce(FromVariable, where + QChar(0) + text, [&] { return parseEntries(text, where); });
}

Map fromSettingsFile(const QString &path) {
    Map map;
    map.origin = {Source::SettingsFile, path};
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return map;
    // Looked at before it is opened: a pipe or a device would hold the program, a huge file its memory.
    if (!info.isFile()) {
        map.error = Problem{path, 0, QStringLiteral("it is not a regular file, so it is not read")};
        return map;
    }
    if (info.size() > LargestSettingsFile) {
        map.error = Problem{path, 0, QStringLiteral("it is larger than 1 MB, so it is not read")};
        return map;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        map.error = Problem{path, 0, QStringLiteral("it cannot be read: %1").arg(file.errorString())};
        return map;
    }
    const QString text = QString::fromUtf8(file.read(LargestSettingsFile));
    return parsedOnce(FromFile, path + QChar(0) + text, [&] { return parseSettings(text, path); });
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
