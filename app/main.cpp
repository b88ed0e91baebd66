#include "terminalcommands.h"
#include "version.h"
#include "windowentry.h"

#include <QtGlobal>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#endif
#ifdef CORVANE_WINDOW_MODULE
#include "windowmodule.h"

#include <dlfcn.h>

namespace {

// The module beside the program (a build folder), else where the installation puts it.
int runWindowModule(int argc, char *argv[]) {
    std::string tried;
    for (const std::string &path :
         WindowModule::candidates(WindowModule::executablePath(), WindowModuleName, CORVANE_WINDOW_MODULE,
                                  CORVANE_WINDOW_MODULE_INSTALLED)) {
        if (void *module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            if (const auto entry = reinterpret_cast<int (*)(int, char **)>(::dlsym(module, WindowEntryName)))
                return entry(argc, argv);
        }
        tried += std::string("\n  ") + ::dlerror();
    }
    std::fprintf(stderr,
                 "The window's part of the program could not be loaded:%s\n"
                 "Install the program again, or use its terminal commands (corvane --help).\n",
                 tried.c_str());
    return 1;
}

} // namespace
#endif

int main(int argc, char *argv[]) {
#ifdef Q_OS_UNIX
    // Started with standard input, output or error closed, the first descriptors the program opens (the
    // event loop's, the signal pipe) would take their numbers, and a message for standard error would
    // land in them. /dev/null holds the places first.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            ::open("/dev/null", O_RDWR);
    }
#endif
    // Answered before any window system is needed, so it works over ssh and in package checks.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
            std::printf("%s %s\n", Version::ProductName, Version::FileVersion);
            return 0;
        }
    }

    // The terminal commands run where there is no display: they never create a QApplication.
    if (wantsTerminal(argc, argv))
        return runTerminalCommand(argc, argv);

#ifdef CORVANE_WINDOW_MODULE
    return runWindowModule(argc, argv);
#else
#ifdef Q_OS_WIN
    // One program file for the terminal and the window: started from the desktop, Windows gives it a
    // console of its own, which the window does not need. A terminal's console is shared and stays.
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) == 1)
        FreeConsole();
#endif
    return corvaneWindowMain(argc, argv);
#endif
}
