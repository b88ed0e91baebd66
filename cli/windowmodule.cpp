/*
 * Works out where the window module may lie: the path from executablePath is what candidates
 * builds its ordered list on. Neither loads the module or checks that a candidate exists.
 */
#include "windowmodule.h"

#include <QtGlobal>
#include <climits>
#include <cstdlib>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/auxv.h>
#endif

namespace WindowModule {

std::string executablePath(const char *selfExe) {
#ifdef Q_OS_UNIX
    char path[PATH_MAX];
    const ssize_t length = selfExe ? ::readlink(selfExe, path, sizeof path - 1) : -1;
    // readlink writes no terminating zero, so the length bounds the string. A failed call or a
    // target that isn't absolute falls through to the next source.
    if (length > 0 && path[0] == '/')
        return std::string(path, size_t(length));
#ifdef Q_OS_LINUX
    // What execve() was given: relative only when the program was started by a relative path, which the
    // working directory, unchanged since, still resolves to the same file.
    const auto *started = reinterpret_cast<const char *>(::getauxval(AT_EXECFN));
    if (started && *started) {
        // With a null buffer realpath allocates the result, which must be freed once copied.
        if (char *real = ::realpath(started, nullptr)) {
            const std::string resolved(real);
            std::free(real);
            return resolved;
        }
    }
#endif
#else
    Q_UNUSED(selfExe);
#endif
    return {};
}

std::vector<std::string> candidates(const std::string &executable, const char *name,
                                    const char *besideInstalled, const char *installed) {
    std::vector<std::string> paths;
    if (!executable.empty() && executable.front() == '/') {
        // Keeps the final slash: /opt/bin/corvane gives /opt/bin/, and ../lib/x.so becomes
        // /opt/bin/../lib/x.so, with the dots left in.
        const std::string folder = executable.substr(0, executable.find_last_of('/') + 1);
        paths.push_back(folder + name);
        if (besideInstalled && *besideInstalled)
            paths.push_back(besideInstalled[0] == '/' ? std::string(besideInstalled)
                                                      : folder + besideInstalled);
    }
    if (installed && installed[0] == '/')
        paths.push_back(installed);
    return paths;
}

} // namespace WindowModule
