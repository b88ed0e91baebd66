#include "portinfo.h"

#include <QFileInfo>
#include <QStringList>

namespace {

// A device under /dev by its name there ("ttyUSB0", "pts/3"); anything else by its whole path.
QString deviceName(const QString &path) {
    const QString dev = QStringLiteral("/dev/");
    return path.startsWith(dev) ? path.mid(dev.size()) : path;
}

QString resolved(const QString &path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

} // namespace

PortInfo::PortInfo() : m_ports(QSerialPortInfo::availablePorts()) {}

QString PortInfo::describe(const QString &devicePath) const {
    const Details found = details(devicePath);
    return text(found.name, found.product, found.manufacturer, found.serialNumber);
}

PortInfo::Details PortInfo::details(const QString &devicePath) const {
    const QString device = resolved(devicePath);
    for (const QSerialPortInfo &port : m_ports) {
        if (resolved(port.systemLocation()) == device)
            return {deviceName(device), port.manufacturer().trimmed(), port.description().trimmed(),
                    port.serialNumber().trimmed()};
    }
    return {deviceName(device), {}, {}, {}};
}

QString PortInfo::text(const QString &name, const QString &description, const QString &manufacturer,
                       const QString &serialNumber) {
    QStringList parts{name};
    const QString what = description.trimmed().isEmpty() ? manufacturer.trimmed() : description.trimmed();
    if (!what.isEmpty())
        parts << what;
    if (!serialNumber.trimmed().isEmpty())
        parts << QStringLiteral("S/N ") + serialNumber.trimmed();
    return parts.join(QStringLiteral(" \u00B7 "));
}
