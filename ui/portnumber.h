#pragma once

#include <QString>

// The port number held in a port list entry such as "COM7".
//
// The blanks at both ends go, then the first three characters (the "COM"); what is left is read as a
// decimal number from its start: blanks before it are skipped, then an optional + or -, digits and an
// optional fraction ("2.5", ".5", "7."). Anything after the number is ignored, and a text that does not
// start with a number gives 0. The value is rounded to the nearest whole number, a half to the even
// one (2.5 -> 2, 3.5 -> 4). A result outside the 16-bit signed range throws Failure 6.
qint16 portNumberFromEntry(const QString &entry);

// The leading decimal number of text as described above; 0 when there is none. Infinity for a run of
// digits too long for a double.
double leadingNumber(const QString &text);

// Nearest whole number, halves to the even one; Failure 6 outside -32768..32767.
qint16 roundToInt16(double value);
