/*
 * Checks whether a device may be opened for reading and writing, and words the advice for a user
 * who is refused. check() gives 0 or an error number, which isRefusal() sorts into permission
 * errors and the rest. The advice joins the account name with the group that owns the device. A
 * check installed with setCheck() replaces the system's for all later calls.
 */
#include "deviceaccess.h"

#include <QFile>
#include <QStringList>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace DeviceAccess {

namespace {

int systemCheck(const QString &path) {
#ifdef Q_OS_UNIX
    // The effective ids, as open(2) uses them.
    return ::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), R_OK | W_OK, AT_EACCESS) == 0 ? 0
                                                                                                    : errno;
#else
    return QFile::exists(path) ? 0 : 2;
#endif
}

// The one shared slot, with no lock of its own: setCheck() writes it through this reference, and
// while it is empty check() asks the system.
Check &installed() {
    static Check check;
    return check;
}

} // namespace

int check(const QString &path) {
    const Check &own = installed();
    return own ? own(path) : systemCheck(path);
}

void setCheck(Check check) {
    installed() = std::move(check);
}

bool isRefusal(int error) {
#ifdef Q_OS_UNIX
    return error == EACCES || error == EPERM;
#else
    Q_UNUSED(error);
    return false;
#endif
}

QString serialGroup(const QString &devicePath) {
    const QString fallback = QStringLiteral("dialout");
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::stat(QFile::encodeName(devicePath).constData(), &info) != 0)
        return fallback;
    // Only a group that may read and write the device is one to join ("tty" may only write to a
    // terminal; "root" is no group for users).
    const group *owner = ::getgrgid(info.st_gid);
    // Both group bits must be set: mode 0660 passes, while 0620 lacks group read and gives
    // "dialout".
    if ((info.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP) || !owner || !owner->gr_name)
        return fallback;
    const QString name = QString::fromLocal8Bit(owner->gr_name);
    return name == QLatin1String("root") ? fallback : name;
#else
    Q_UNUSED(devicePath);
    return fallback;
#endif
}

QString userName() {
#ifdef Q_OS_UNIX
    // The effective user, matching the ids systemCheck() tests with.
    if (const passwd *account = ::getpwuid(::geteuid()); account && account->pw_name)
        return QString::fromLocal8Bit(account->pw_name);
#endif
    const QString user = qEnvironmentVariable("USER");
    return user.isEmpty() ? qEnvironmentVariable("USERNAME") : user;
}

QString refusedAdvice(const QMap<int, QString> &ports, const QString &lineBreak) {
    // Unknown, the shell's own variable still makes the command work when pasted.
    const QString user = userName().isEmpty() ? QStringLiteral("$USER") : userName();
    QStringList named;
    // QMap iterates by key, so the ports are named in ascending COM number.
    for (auto it = ports.cbegin(); it != ports.cend(); ++it)
        named << QStringLiteral("COM%1 (%2)").arg(it.key()).arg(it.value());
    // The lowest-numbered port decides the group for all of them; first() needs a map that isn't
    // empty.
    const QString group = ports.isEmpty() ? QStringLiteral("dialout") : serialGroup(ports.first());
    return QStringLiteral("Serial ports were found, but the user %1 may not open them: %2.")
               .arg(user, named.join(QStringLiteral(", "))) +
           lineBreak + lineBreak +
           QStringLiteral("The user %1 is not in the serial group %2. To fix it: sudo usermod -aG %2 %1, "
                          "then log out and log in again.")
               .arg(user, group);
}

} // namespace DeviceAccess
