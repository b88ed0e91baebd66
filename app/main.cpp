#include "displaycheck.h"
#include "fonts.h"
#include "frmmainmenu.h"
#include "looks.h"
#include "signalwatcher.h"
#include "terminalcommands.h"
#include "version.h"

#include <QApplication>
#include <cstdio>
#include <cstring>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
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

    const QString noDisplay = DisplayCheck::whyNoDisplay();
    if (!noDisplay.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(noDisplay));
        return 1;
    }
    DisplayCheck::guardStartup();
    QApplication app(argc, argv);
    DisplayCheck::stopGuarding();
    QApplication::setApplicationName(QString::fromLatin1(Version::ProductName));
    QApplication::setApplicationVersion(QString::fromLatin1(Version::ProductVersion));
    installFontSubstitutions();
    QApplication::setWindowIcon(Looks::windowIcon());

    frmMainMenu window;
    // A logout, a shutdown or kill ends an upload as Ctrl-C ends the terminal's: the port closed, its
    // lock file gone, the end recorded.
    SignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &SignalWatcher::interrupted, &window, &frmMainMenu::endOnSignal);
    window.show();
    return QApplication::exec();
}
