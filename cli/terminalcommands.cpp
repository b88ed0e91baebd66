#include "terminalcommands.h"

#include "commandline.h"
#include "filenames.h"

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

namespace {

QStringList argumentsOf(int argc, char *argv[]) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
#ifdef Q_OS_UNIX
        // Bytes, as the system has them: a file name need not be valid UTF-8.
        arguments << FileNames::decode(QByteArray(argv[i]));
#else
        arguments << QString::fromLocal8Bit(argv[i]);
#endif
    return arguments;
}

} // namespace

bool wantsTerminal(int argc, char *argv[]) {
    return parseCommandLine(argumentsOf(argc, argv)).command != CommandLine::Command::Window;
}

int runTerminalCommand(int argc, char *argv[]) {
#ifdef Q_OS_UNIX
    // Qt's own event loop rather than glib's, which nothing here needs: each wake-up of an upload (four a
    // second and instrument) costs a fifth less.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
#endif
    QCoreApplication app(argc, argv);
    const CommandLine line = parseCommandLine(argumentsOf(argc, argv));
    switch (line.command) {
    case CommandLine::Command::Help:
        std::fputs(helpText().toLocal8Bit().constData(), stdout);
        return 0;
    case CommandLine::Command::Upload:
        return runUpload(line);
    case CommandLine::Command::Ports:
        return runPorts(line);
    case CommandLine::Command::Log:
        return runLog(line);
    case CommandLine::Command::Usage:
        std::fprintf(stderr, "corvane: %s\nTry 'corvane --help'.\n", qPrintable(line.error));
        return 2;
    case CommandLine::Command::Version:
    case CommandLine::Command::Window:
        break;
    }
    // main() answers --version and opens the window itself.
    return 2;
}
