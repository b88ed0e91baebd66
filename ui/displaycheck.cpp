/*
 * Replaces Qt's abort over a missing display with a plain sentence. whyNoDisplay() reads only
 * environment variables, so it can be asked before Qt starts. A display that is named but does not
 * answer shows up only later, as a fatal message, which the handler installed by guardStartup()
 * catches until stopGuarding() restores the previous one.
 */
#include "displaycheck.h"

#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

namespace DisplayCheck {
namespace {

QtMessageHandler previousHandler = nullptr;

const char Advice[] =
    "Start Corvane from the desktop, or see corvane --help for what it can do from a terminal.";

void startupHandler(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (type != QtFatalMsg) {
        if (previousHandler)
            previousHandler(type, context, message);
        return;
    }
    // Qt's own words here advise reinstalling, which would not help: the display is what is missing.
    Q_UNUSED(message);
    const QByteArray display =
        qgetenv("WAYLAND_DISPLAY").isEmpty() ? qgetenv("DISPLAY") : qgetenv("WAYLAND_DISPLAY");
    std::fprintf(stderr, "Corvane cannot open its window: the display %s could not be reached.\n%s\n",
                 display.isEmpty() ? "" : display.constData(), Advice);
    // _Exit runs no destructors or exit handlers and flushes no streams; returning instead would
    // let Qt abort.
    std::fflush(stderr);
    std::_Exit(1);
}

} // namespace

QString whyNoDisplay() {
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // A platform chosen by hand, such as offscreen, may need no display, so it passes.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return QStringLiteral(
                   "Corvane cannot open its window: no graphical display was found (neither DISPLAY "
                   "nor WAYLAND_DISPLAY is set).\n") +
               QLatin1String(Advice);
#endif
    return QString();
}

void guardStartup() {
    previousHandler = qInstallMessageHandler(startupHandler);
}

void stopGuarding() {
    qInstallMessageHandler(previousHandler);
    previousHandler = nullptr;
}

} // namespace DisplayCheck
