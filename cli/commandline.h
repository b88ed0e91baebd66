#pragma once

#include "recordsettings.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

// What the program's arguments ask for. Parsing has no side effects, so every form is testable as data;
// resolving ports against the map and reading the file come later.
struct CommandLine {
    enum class Command { Window, Upload, Ports, Log, Help, Version, Usage };

    Command command = Command::Window;

    // upload
    QStringList ports; // as given: "COM3", "3", a device path or a network address
    int retries = 0;
    bool json = false;
    bool force = false;
    QString file;
    RecordTags tags; // --tag: for the record, over the settings file's
    // How much the terminal says: -q only the last line and errors, -v each stage and every box whole.
    enum class Verbosity { Quiet, Normal, Verbose };
    Verbosity verbosity = Verbosity::Normal;
    // -v: every box's text whole, in its lines; with -q too (-qv), as curl -sv: errors only, but whole.
    bool wholeBoxes = false;

    // log (and --json)
    int count = 20; // the last uploads shown
    bool countGiven = false;
    QString port;         // only those on this port; empty: all
    QDateTime since;      // only those started then or later; invalid: any
    QDateTime until;      // only those started before then; invalid: any
    QString outcome;      // only those with this outcome, as the record words it; empty: all
    QString fileSha256;   // only those of a file whose SHA-256 starts so (lower-case hex); empty: all
    RecordTags tagFilter; // only those with each of these tags
    bool csv = false;
    bool verify = false; // check the record's chain and every line instead
    // ports
    bool check = false; // connect to each network port and say whether it answers

    // Command::Usage: what is wrong, one sentence.
    QString error;
};

// The arguments after the program's name. No arguments, or only options for Qt's window system
// ("-platform offscreen"), open the window.
CommandLine parseCommandLine(const QStringList &arguments);

// "COM3", "com3" or "3" -> 3; 0 when the text is no COM number from 1 to 32767.
qint16 comNumber(const QString &text);
// A port given as a path rather than a COM number.
bool isDevicePath(const QString &text);
// A port given as a network address: tcp://HOST:PORT or rfc2217://HOST:PORT, well formed or not.
bool isNetworkAddress(const QString &text);

// What --help prints.
QString helpText();
