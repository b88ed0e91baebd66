#pragma once

#include "upload.h"

#include <QString>

// The figures of an upload as one line of words, for a front to show under its bar: a countdown during
// the paced waits, the line, the share of the file and the time left while it goes out, and the wait for
// the instrument's answer. A pure function of the moment, so every front words it the same way.
struct FigureMoment {
    Upload::Phase phase = Upload::Phase::Idle;
    Upload::Progress progress;
    QString port;           // "COM3", or the address
    qint64 waitLeftMs = -1; // the paced wait's time left; -1 when none runs (the line still busy)
    qint64 sendingMs = 0;   // since the file began to go out
    qint64 queued = 0;      // characters the line still holds
};

namespace FigureLine {

// Empty where there is nothing to count (before the port opens, after the verdict).
QString text(const FigureMoment &moment);

} // namespace FigureLine
