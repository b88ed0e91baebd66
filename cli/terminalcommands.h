#pragma once

struct CommandLine;

// The terminal commands: `corvane upload`, `corvane ports`, `corvane log`, --help and what is wrong with a
// command line. They run on a QCoreApplication: no display, no window, no QApplication.

// True when the arguments ask for anything but the window.
bool wantsTerminal(int argc, char *argv[]);

// Runs what the arguments ask for and returns the exit status.
int runTerminalCommand(int argc, char *argv[]);

// The commands themselves, on a running QCoreApplication.
int runUpload(const CommandLine &line);
int runPorts(const CommandLine &line);
int runLog(const CommandLine &line);
