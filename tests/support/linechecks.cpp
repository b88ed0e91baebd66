#include "linechecks.h"

#include <dirent.h>

std::optional<Failure> failureOf(const std::function<void()> &action) {
    try {
        action();
    } catch (const Failure &failure) {
        return failure;
    }
    return std::nullopt;
}

int openFdCount() {
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    return count - 1; // the listing's own descriptor
}

MappedPty::MappedPty(int port) : map(QStringLiteral("%1=%2").arg(port).arg(pty.slavePath())) {}
