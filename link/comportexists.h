#pragma once

#include <QtGlobal>

// True when COMn can be opened right now: the port map's address for n, probed through the line
// factory. Opens and closes at once; never raises, never leaves a handle open.
bool ComPortExists(qint16 n);
