#pragma once

#include "deviceaccess.h"

#include <QtGlobal>

// True when COMn can be opened right now: the port map's address for n, probed through the line
// factory. Opens and closes at once; never raises, never leaves a handle open.
bool ComPortExists(qint16 n);
// The same probe, telling a port that is not there from a device this user may not open.
DeviceProbe probeComPort(qint16 n);
