#include "port.h"

#include "portmap.h"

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
