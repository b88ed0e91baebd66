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

int main(int argc, char *argv[]) {
    // Answered before any window system is needed, so it works over ssh and in package checks.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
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
