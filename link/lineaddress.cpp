#include "lineaddress.h"

#include <QUrl>

LineAddress LineAddress::parse(const QString &text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    // A device path never holds "://"; an address that does names a kind of line, which must be known.
    if (!trimmed.contains(QLatin1String("://")))
        return {Kind::Device, trimmed, {}, 0};
    const QUrl url(trimmed, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    LineAddress address{Kind::Unsupported, trimmed, {}, 0};
    const int port = url.port();
    // Nothing but HOST:PORT: a path or a query would be ignored, and the operator would not know it.
    if (!url.isValid() || url.host().isEmpty() || port < 1 || port > 65535 || !url.path().isEmpty() ||
        url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return address;
    if (scheme == QLatin1String("tcp"))
        address.kind = Kind::Tcp;
    else if (scheme == QLatin1String("rfc2217"))
        address.kind = Kind::Rfc2217;
    else
        return address;
    address.host = url.host();
    address.port = quint16(port);
    return address;
}

QString LineAddress::server() const {
    const QString shownHost =
        host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return shownHost + QLatin1Char(':') + QString::number(port);
}

QString LineAddress::describe() const {
    switch (kind) {
    case Kind::Tcp:
        return QStringLiteral("tcp ") + server();
    case Kind::Rfc2217:
        return QStringLiteral("rfc2217 ") + server();
    case Kind::None:
    case Kind::Device:
    case Kind::Unsupported:
        break;
    }
    return text;
}
