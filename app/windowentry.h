#pragma once

// The window's part of the program. Where the display libraries are a module of their own, the program
// loads it only when the window is wanted, so that the terminal commands start without them.
extern "C" int corvaneWindowMain(int argc, char *argv[]);

// The module's name, and the entry it exports.
inline constexpr char WindowModuleName[] = "corvane-window.so";
inline constexpr char WindowEntryName[] = "corvaneWindowMain";
