#pragma once

#include <QByteArray>
#include <QString>

// The folder of the file chosen last, kept in the settings file (the port map's file) so the file dialog
// opens there next time. It lives in a group of its own, "[files]", as "lastFolder=" and the path with
// every byte but letters, digits, "-._~/" written as %XX: a folder name cannot add a line, or anything
// the port map would read as a port entry. Every other line of the file is kept as it is.
namespace LastFolder {

// The folder, when the settings file names one that still exists; empty otherwise. `settingsFile` empty
// means the usual settings file.
QString read(const QString &settingsFile = QString());
// Keeps `folder` for next time. Writes nothing, and says false, when the settings file is there but is
// no regular file, is 1 MB or larger, or cannot be written.
bool remember(const QString &folder, const QString &settingsFile = QString());

// The settings file's text with `folder` as the last folder: the line replaced where there is one, else
// added to the [files] group, else a [files] group added at the end.
QByteArray withFolder(const QByteArray &settings, const QString &folder);
// The folder the text names, existing or not; empty when it names none.
QString folderIn(const QByteArray &settings);

} // namespace LastFolder
