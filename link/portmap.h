#pragma once

#include <QMap>
#include <QString>

// COM number -> device path. The probe and the serial control both go through here,
// so a port the scan lists is the port the download opens.
namespace PortMap {

// The built-in table, or the one from CORVANE_PORT_MAP ("3=/path/a,7=/path/b") when set.
QMap<int, QString> table();

// Empty when n is not mapped.
QString devicePath(int n);

// Parses the CORVANE_PORT_MAP form; malformed entries are skipped.
QMap<int, QString> parse(const QString &text);

QMap<int, QString> builtIn();

} // namespace PortMap
