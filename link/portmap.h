#pragma once

#include <QMap>
#include <QString>

// COM number -> address (a device path). The probe and the serial control both go through here,
// so a port the scan lists is the port the download opens.
//
// The table comes from the first of: CORVANE_PORT_MAP when it is set (even empty); the [ports] group of
// the settings file when it maps at least one number; the built-in table. Each replaces the whole table:
// numbers it does not name are not ports. Nothing is cached, so an edited file counts at the next scan.
namespace PortMap {

QMap<int, QString> table();

// Empty when n is not mapped.
QString address(int n);

// Parses the CORVANE_PORT_MAP form ("3=/path/a,7=/path/b"); malformed entries are skipped.
QMap<int, QString> parse(const QString &text);

QMap<int, QString> builtIn();

// The settings file: an INI file whose [ports] group holds lines such as
// "5=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0". On Linux
// $XDG_CONFIG_HOME/corvane/corvane.ini (~/.config/corvane/corvane.ini), on Windows
// %APPDATA%\corvane\corvane.ini. It need not exist.
QString settingsFilePath();
// Reads another settings file from now on; an empty path goes back to the usual one.
void setSettingsFilePath(const QString &path);
// The [ports] group of an INI file; malformed entries are skipped.
QMap<int, QString> fromSettingsFile(const QString &path);

enum class Source { Environment, SettingsFile, BuiltIn };
struct Origin {
    Source source = Source::BuiltIn;
    QString where; // "CORVANE_PORT_MAP", the settings file's path, or empty for the built-in table
};
// Where table() takes the map from right now.
Origin origin();

} // namespace PortMap
