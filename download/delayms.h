#pragma once

#include <QtGlobal>

// Waits until more than `milliseconds` have passed on a monotonic clock, letting every pending event
// through meanwhile. Sleeps between events instead of spinning. Always lets events through at least once.
void DelayMs(qint32 milliseconds);

// Lets events through, waiting at most `milliseconds` for one to arrive.
void letEventsThrough(qint32 milliseconds);
