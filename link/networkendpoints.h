#pragma once

#include "lineaddress.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

// What a network address reaches: a port, as a number, on a host's addresses. Two names of one device
// server's port (tcp://127.1:4421, TCP://localhost:4421, rfc2217://127.0.0.1:04421) would open two
// connections to one instrument; comparing what they reach tells them apart from two ports.
namespace NetworkEndpoints {

// The addresses a host name stands for, as text ("127.0.0.1", "::1"); none when it is not known.
using Lookup = std::function<QStringList(const QString &host)>;

// getaddrinfo(), as the connection itself looks the name up.
QStringList systemLookup(const QString &host);

// For each address, the endpoints it reaches ("127.0.0.1:4421", "[::1]:4421"): two addresses reach one
// endpoint when their lists share one. The names are looked up all at once, and for at most `timeoutMs`:
// a name not found by then, or not at all, stands for itself, without case ("lab-ds1:4001"). An address
// that is not a network address reaches nothing.
QList<QStringList> reached(const QList<LineAddress> &addresses, int timeoutMs,
                           const Lookup &lookup = systemLookup);

} // namespace NetworkEndpoints
