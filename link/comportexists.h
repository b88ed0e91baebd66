#pragma once

#include <QtGlobal>

// True when serial device COMn can be opened right now. Opens and closes at once;
// never raises, never leaves a handle open.
bool ComPortExists(qint16 n);
