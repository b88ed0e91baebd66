#include "port.h"

#include "lineaddress.h"
#include "portmap.h"

#include <QFileInfo>

QString Port::name() const {
    return byNumber() ? QStringLiteral("COM%1").arg(number) : address;
}

QString Port::resolvedAddress() const {
    return byNumber() ? PortMap::address(number) : address;
}

QString Port::describe(const QString &resolved) const {
    if (!byNumber())
        return address;
    return resolved.isEmpty() ? name() : name() + QStringLiteral(" (") + resolved + QLatin1Char(')');
}

QString Port::label(const QString &resolved) const {
    if (!byNumber())
        return address;
    const LineAddress where = LineAddress::parse(resolved);
    if (where.isNetwork())
        return name() + QStringLiteral(" \u00B7 ") + where.describe();
#ifdef Q_OS_WIN
    // Windows names its serial devices by their COM numbers already.
    return name();
#else
    if (resolved.isEmpty())
        return name();
    // A link (/dev/serial/by-id/..., a test's pty) by the device it leads to: "ttyUSB0", "pts/3".
    const QString canonical = QFileInfo(resolved).canonicalFilePath();
    QString device = canonical.isEmpty() ? resolved : canonical;
    if (device.startsWith(QLatin1String("/dev/")))
        device = device.mid(5);
    return name() + QStringLiteral(" \u00B7 ") + device;
#endif
}
