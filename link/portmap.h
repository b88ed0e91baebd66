#pragma once

#include <QByteArrayView>
#include <QList>
#include <QMap>
#include <QString>
#include <optional>

// COM number -> address (a device path). The probe and the serial control both go through here,
// so a port the scan lists is the port the download opens.
//
// The table comes from the first of: CORVANE_PORT_MAP when it is set (even empty: no port at all); the
// [ports] group of the settings file; the built-in table, only when there is no settings file or when
// every line of it is understood and none of them is a [ports] group. Each replaces the whole table:
// numbers it does not name are not ports. A map that is there but yields no port is an error, and so is
// a line of the settings file that is not understood; then no port is offered at all: guessing could send
// firmware to another instrument. The map is read at each use, so an edited file counts at the next scan.
//
// Entries: "n=address", n from 1 to 32767. An entry out of range, without an address or given twice is a
// warning; of one given twice the last counts, as it always has. In the variable an entry that is not
// understood is a warning too.
//
// On Windows the built-in table is COM1 to COM16 as the system names them, and the settings file's
// entries go on top of it rather than replacing it: those ports are the system's own, not a guess.
namespace PortMap {

enum class Source { Environment, SettingsFile, BuiltIn };
struct Origin {
    Source source = Source::BuiltIn;
    QString where; // "CORVANE_PORT_MAP", the settings file's path, or empty for the built-in table
};

// Something in the map that was not read as it stands.
struct Problem {
    QString where; // the settings file's path, or "CORVANE_PORT_MAP"
    int line = 0;  // the file's line, or the variable's entry, counted from 1; 0 for the whole
    QString what;
    // "<where>, line 3: <what>" (", entry 2" for the variable).
    QString text() const;
};

// The map as it stands now, with what was wrong in it.
struct Map {
    QMap<int, QString> table;
    Origin origin;
    QList<Problem> warnings;
    std::optional<Problem> error; // set: the table is empty, and no port is offered
};
Map read();

QMap<int, QString> table();
// Empty when n is not mapped.
QString address(int n);
// Where table() takes the map from right now.
Origin origin();

// The CORVANE_PORT_MAP form ("3=/path/a,7=/path/b"). `where` names the source in problems.
Map parse(const QString &text, const QString &where = QStringLiteral("CORVANE_PORT_MAP"));
// The settings file's bytes, `path` naming it in problems. CR, LF and CR LF each end a line. A line is
// understood when it is blank (spaces and tabs), a comment (";" or "#" first), a group the program reads,
// or a key of its group: a COM number in [ports], lastFolder in [files], tags or path in [record].
Map parseSettings(QByteArrayView bytes, const QString &path);
Map fromSettingsFile(const QString &path);

// The group and key the window keeps its last folder in.
inline constexpr char FilesGroup[] = "files";
inline constexpr char LastFolderKey[] = "lastFolder";

// The upload record's group and keys: "tags=KEY=VALUE" (on as many lines as there are tags) and
// "path=/absolute/path" (a record shared by the lab). The port map's reader takes them as understood;
// the record reads their values.
inline constexpr char RecordGroup[] = "record";
inline constexpr char RecordTagsKey[] = "tags";
inline constexpr char RecordPathKey[] = "path";

QMap<int, QString> builtIn();

// The settings file: an INI file whose [ports] group holds lines such as
// "5=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0". On Linux
// $XDG_CONFIG_HOME/corvane/corvane.ini (~/.config/corvane/corvane.ini), on Windows
// %LOCALAPPDATA%\corvane\corvane.ini. It need not exist; it is read only when it is a regular file under 1
// MB.
QString settingsFilePath();
// Reads another settings file from now on; an empty path goes back to the usual one.
void setSettingsFilePath(const QString &path);

} // namespace PortMap
