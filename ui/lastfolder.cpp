#include "lastfolder.h"

#include "filenames.h"
#include "portmap.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSaveFile>

namespace LastFolder {
namespace {

// The port map's limit: a larger file is not read, so it is not written either.
constexpr qint64 LargestSettingsFile = 1024 * 1024;
const QByteArray Group = QByteArray("[") + PortMap::FilesGroup + ']';
const QByteArray Key = PortMap::LastFolderKey;

QString fileOrUsual(const QString &settingsFile) {
    return settingsFile.isEmpty() ? PortMap::settingsFilePath() : settingsFile;
}

bool isGroupLine(const QByteArray &trimmed) {
    return trimmed.startsWith('[') && trimmed.endsWith(']');
}

// The key of a "key=value" line, or empty.
QByteArray keyOf(const QByteArray &trimmed) {
    const qsizetype eq = trimmed.indexOf('=');
    return eq < 0 ? QByteArray() : trimmed.left(eq).trimmed();
}

} // namespace

QString folderIn(const QByteArray &settings) {
    bool inFiles = false;
    QString folder;
    for (const QByteArray &line : settings.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (isGroupLine(trimmed))
            inFiles = trimmed == Group;
        else if (inFiles && keyOf(trimmed) == Key)
            folder =
                FileNames::decode(QByteArray::fromPercentEncoding(trimmed.mid(trimmed.indexOf('=') + 1)));
    }
    return folder;
}

QByteArray withFolder(const QByteArray &settings, const QString &folder) {
    const QByteArray entry = Key + '=' + FileNames::encode(folder).toPercentEncoding("/");
    QList<QByteArray> lines = settings.split('\n');
    // A file that ends with a line end splits into a last empty piece: the line end, not a line.
    const bool endsWithLineEnd = settings.isEmpty() || settings.endsWith('\n');
    if (endsWithLineEnd)
        lines.removeLast();
    const QByteArray lineEnd = settings.contains("\r\n") ? QByteArray("\r") : QByteArray();
    qsizetype groupAt = -1;
    qsizetype lastInGroup = -1;
    bool inFiles = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray trimmed = lines[i].trimmed();
        if (isGroupLine(trimmed)) {
            inFiles = trimmed == Group;
            if (inFiles && groupAt < 0)
                groupAt = lastInGroup = i;
            continue;
        }
        if (!inFiles)
            continue;
        if (keyOf(trimmed) == Key) {
            lines[i] = entry + lineEnd;
            return lines.join('\n') + (endsWithLineEnd ? "\n" : "");
        }
        if (!trimmed.isEmpty() && groupAt >= 0)
            lastInGroup = i;
    }
    if (groupAt >= 0) {
        lines.insert(lastInGroup + 1, entry + lineEnd);
    } else {
        if (!lines.isEmpty() && !lines.constLast().trimmed().isEmpty())
            lines << lineEnd;
        lines << Group + lineEnd << entry + lineEnd;
    }
    return lines.join('\n') + '\n';
}

QString read(const QString &settingsFile) {
    const QFileInfo info(fileOrUsual(settingsFile));
    if (!info.isFile() || info.size() >= LargestSettingsFile)
        return QString();
    QFile file(info.filePath());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QString folder = folderIn(file.read(LargestSettingsFile));
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
}

bool remember(const QString &folder, const QString &settingsFile) {
    const QString path = fileOrUsual(settingsFile);
    const QFileInfo info(path);
    QByteArray settings;
    if (info.exists() || info.isSymLink()) {
        // Never turn a pipe or a device into a file, nor a file the port map would refuse into a smaller one.
        if (!info.isFile() || info.size() >= LargestSettingsFile)
            return false;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        settings = file.readAll();
        if (folderIn(settings) == folder)
            return true;
    } else if (!QDir().mkpath(info.absolutePath())) {
        return false;
    }
    const QByteArray updated = withFolder(settings, folder);
    if (updated.size() >= LargestSettingsFile)
        return false;
    // Written whole or not at all: the port map in the same file is read at every scan.
    QSaveFile out(info.isSymLink() ? info.symLinkTarget() : path);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(updated);
    return out.commit();
}

} // namespace LastFolder
