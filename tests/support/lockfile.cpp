/*
 * Builds the lock file name of a serial device and looks for it in a fixed list of folders, the
 * first match winning.
 */
#include "lockfile.h"

#include <QFile>

QString lockFileName(const QString &devicePath) {
    QString name = devicePath;
    // /dev/pts/3 becomes pts/3 here and LCK..pts_3 below.
    if (name.startsWith(QLatin1String("/dev/")))
        name.remove(0, 5);
    return QStringLiteral("LCK..") + name.replace(QLatin1Char('/'), QLatin1Char('_'));
}

QString heldLockFile(const QString &devicePath) {
    const QString name = lockFileName(devicePath);
    for (const char *dir :
         {"/var/lock", "/run/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp", "/tmp"}) {
        const QString path = QLatin1String(dir) + QLatin1Char('/') + name;
        if (QFile::exists(path))
            return path;
    }
    return QString();
}
