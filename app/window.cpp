#include "displaycheck.h"
#include "fonts.h"
#include "frmmainmenu.h"
#include "looks.h"
#include "signalwatcher.h"
#include "version.h"
#include "windowentry.h"

#include <QApplication>
#include <cstdio>

extern "C" int corvaneWindowMain(int argc, char *argv[]) {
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
