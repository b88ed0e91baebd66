// corvane ports: the COM numbers that exist now, their devices, and where the map comes from.

#include "comportexists.h"
#include "portinfo.h"
#include "portmap.h"
#include "report.h"
#include "terminalcommands.h"

#include <QStringList>
#include <algorithm>
#include <cstdio>

namespace {

QString what(const PortInfo::Details &details, const QString &path) {
    QStringList parts;
    // The device's own name where the map names it otherwise (a link, a pseudo-terminal).
    if (path != QStringLiteral("/dev/") + details.name)
        parts << details.name;
    if (!details.manufacturer.isEmpty())
        parts << details.manufacturer;
    if (!details.product.isEmpty() && details.product != details.manufacturer)
        parts << details.product;
    if (!details.serialNumber.isEmpty())
        parts << QStringLiteral("S/N ") + details.serialNumber;
    return parts.join(QStringLiteral(" \u00B7 "));
}

} // namespace

int runPorts() {
    const PortMap::Map map = PortMap::read();
    const PortMap::Origin &origin = map.origin;
    QString from;
    switch (origin.source) {
    case PortMap::Source::Environment:
        from = origin.where + QStringLiteral(" (environment)");
        break;
    case PortMap::Source::SettingsFile:
        from = origin.where;
        break;
    case PortMap::Source::BuiltIn:
        from = QStringLiteral("built-in table");
        break;
    }
    QString text = QStringLiteral("Port map: ") + from + QLatin1Char('\n');
    for (const PortMap::Problem &warning : map.warnings)
        std::fprintf(stderr, "corvane: port map: %s\n", qPrintable(Report::printable(warning.text())));
    if (map.error) {
        std::fputs(text.toLocal8Bit().constData(), stdout);
        std::fprintf(stderr, "corvane: the port map cannot be used: %s.\n",
                     qPrintable(Report::printable(map.error->text())));
        return 3;
    }

    const QMap<int, QString> &table = map.table;
    const PortInfo info;
    QList<QStringList> rows;
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        if (it.key() < 1 || it.key() > 32767 || !ComPortExists(qint16(it.key())))
            continue;
        rows << QStringList{QStringLiteral("COM%1").arg(it.key()), it.value(),
                            what(info.details(it.value()), it.value())};
    }
    if (rows.isEmpty()) {
        text += QStringLiteral("No COM port found.\n");
    } else {
        qsizetype portWidth = 0;
        qsizetype deviceWidth = 0;
        for (const QStringList &row : std::as_const(rows)) {
            portWidth = std::max(portWidth, row[0].size());
            deviceWidth = std::max(deviceWidth, row[1].size());
        }
        for (const QStringList &row : std::as_const(rows)) {
            QString line = row[0].leftJustified(portWidth) + QStringLiteral("  ");
            line +=
                row[2].isEmpty() ? row[1] : row[1].leftJustified(deviceWidth) + QStringLiteral("  ") + row[2];
            text += Report::printable(line) + QLatin1Char('\n');
        }
    }
    std::fputs(text.toLocal8Bit().constData(), stdout);
    return 0;
}
