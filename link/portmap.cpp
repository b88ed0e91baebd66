#include "portmap.h"

#include <QSettings>
#include <QStringList>
#include <QtGlobal>

namespace PortMap {
namespace {

const char *const EnvironmentVariable = "CORVANE_PORT_MAP";

QString &settingsFileOverride() {
    static QString path;
    return path;
}

struct Resolved {
    QMap<int, QString> table;
    Origin origin;
};

Resolved resolve() {
    if (qEnvironmentVariableIsSet(EnvironmentVariable))
        return {parse(qEnvironmentVariable(EnvironmentVariable)),
                {Source::Environment, QString::fromLatin1(EnvironmentVariable)}};
    const QString path = settingsFilePath();
    QMap<int, QString> fromFile = fromSettingsFile(path);
    if (!fromFile.isEmpty())
        return {std::move(fromFile), {Source::SettingsFile, path}};
    return {builtIn(), {Source::BuiltIn, QString()}};
}

} // namespace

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

QMap<int, QString> parse(const QString &text) {
    QMap<int, QString> map;
    const auto entries = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &entry : entries) {
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        bool ok = false;
        const int n = entry.left(eq).trimmed().toInt(&ok);
        const QString path = entry.mid(eq + 1).trimmed();
        if (ok && !path.isEmpty())
            map.insert(n, path);
    }
    return map;
}

QString settingsFilePath() {
    if (!settingsFileOverride().isEmpty())
        return settingsFileOverride();
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("corvane"),
                     QStringLiteral("corvane"))
        .fileName();
}

void setSettingsFilePath(const QString &path) {
    settingsFileOverride() = path;
}

QMap<int, QString> fromSettingsFile(const QString &path) {
    QMap<int, QString> map;
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("ports"));
    const QStringList keys = settings.childKeys();
    for (const QString &key : keys) {
        bool ok = false;
        const int n = key.trimmed().toInt(&ok);
        // An unquoted comma makes QSettings read a list; a path may hold one.
        const QString device = settings.value(key).toStringList().join(QLatin1Char(',')).trimmed();
        if (ok && !device.isEmpty())
            map.insert(n, device);
    }
    return map;
}

QMap<int, QString> table() {
    return resolve().table;
}

QString address(int n) {
    return table().value(n);
}

Origin origin() {
    return resolve().origin;
}

} // namespace PortMap
