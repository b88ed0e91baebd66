#include "comportexists.h"

#include "portmap.h"

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

bool ComPortExists(qint16 n) {
#ifdef Q_OS_WIN
    const QByteArray name = QStringLiteral("\\\\.\\COM%1").arg(n).toLocal8Bit();
    HANDLE h = CreateFileA(name.constData(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
#else
    const QString path = PortMap::devicePath(n);
    if (path.isEmpty())
        return false;
    // O_NOCTTY: a probe must never make the device our controlling terminal.
    // O_NONBLOCK: a modem line without carrier would otherwise hang the open.
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Only a terminal device is a serial port; the serial control refuses anything else.
    const bool serial = ::isatty(fd) == 1;
    ::close(fd);
    return serial;
#endif
}
