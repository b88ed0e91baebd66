#include "portmap.h"

#include <QtGlobal>

namespace PortMap {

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

QMap<int, QString> table() {
    if (qEnvironmentVariableIsSet("CORVANE_PORT_MAP"))
        return parse(qEnvironmentVariable("CORVANE_PORT_MAP"));
    return builtIn();
}

QString devicePath(int n) {
    return table().value(n);
}

} // namespace PortMap
