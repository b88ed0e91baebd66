#pragma once

#include <string>
#include <vector>

// Where the program finds its window module (corvane-window.so). Only where the program itself is, or
// where the build said it would be installed: a module is code the program runs, so never a path
// relative to the working directory and never one the library search path would find.
namespace WindowModule {

// The program's own file, links resolved: what `selfExe` (/proc/self/exe) says, or without /proc, the
// path the program was started by (the kernel's AT_EXECFN, which a shell gives whole after its PATH
// search) made absolute at start-up. Empty when neither is known.
std::string executablePath(const char *selfExe = "/proc/self/exe");

// The module's paths to try, in order: `name` beside the program (a build folder), `besideInstalled`
// relative to the program's folder (../lib/corvane/corvane-window.so), then `installed`, the build's
// absolute path. Only absolute paths; `executable` empty or relative leaves only `installed`.
std::vector<std::string> candidates(const std::string &executable, const char *name,
                                    const char *besideInstalled, const char *installed);

} // namespace WindowModule
