/*
 * Finds a shortage by opening /dev/null twice and closing what opened; other errors give 0.
 */
#include "descriptors.h"

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

int descriptorShortage() {
#ifdef Q_OS_UNIX
    // Two: the port's lock file and its device.
    int fds[2] = {-1, -1};
    int error = 0;
    for (int &fd : fds) {
        fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // Kept at once, since close() below may change errno.
            error = errno;
            break;
        }
    }
    for (const int fd : fds) {
        if (fd >= 0)
            ::close(fd);
    }
    return error == EMFILE || error == ENFILE ? error : 0;
#else
    return 0;
#endif
}
