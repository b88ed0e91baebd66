#include "portinfo.h"

#include <QDir>
#include <QFile>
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

#ifdef Q_OS_LINUX
// A sysfs attribute's one line.
QString attribute(const QDir &dir, const char *name) {
    QFile file(dir.filePath(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(256)).trimmed();
}
#endif

} // namespace

PortInfo::PortInfo(const QString &sysfs) : m_sysfs(resolved(sysfs)) {
#ifndef Q_OS_LINUX
    m_ports = QSerialPortInfo::availablePorts();
#endif
}

QString PortInfo::describe(const QString &devicePath) const {
    const Details found = details(devicePath);
    return text(found.name, found.product, found.manufacturer, found.serialNumber);
}

PortInfo::Details PortInfo::details(const QString &devicePath) const {
    const QString device = resolved(devicePath);
#ifdef Q_OS_LINUX
    // The terminal's device in sysfs, then up to the USB device it belongs to, which names its maker,
    // product and serial number. A built-in port or a pseudo-terminal has none of that.
    const QString tty = QFileInfo(device).fileName();
    const QString node = QFileInfo(m_sysfs + QStringLiteral("/class/tty/") + tty + QStringLiteral("/device"))
                             .canonicalFilePath();
    if (tty.isEmpty() || node.isEmpty())
        return {deviceName(device), {}, {}, {}};
    for (QDir dir(node); dir.path().startsWith(m_sysfs) && dir.path().size() > m_sysfs.size(); dir.cdUp()) {
        if (dir.exists(QStringLiteral("idVendor")))
            return {deviceName(device), attribute(dir, "manufacturer"), attribute(dir, "product"),
                    attribute(dir, "serial")};
        if (dir.isRoot())
            break;
    }
    return {deviceName(device), {}, {}, {}};
#else
    for (const QSerialPortInfo &port : m_ports) {
        if (resolved(port.systemLocation()) == device)
            return {deviceName(device), port.manufacturer().trimmed(), port.description().trimmed(),
                    port.serialNumber().trimmed()};
    }
    return {deviceName(device), {}, {}, {}};
#endif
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
