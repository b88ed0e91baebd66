#include "figureline.h"

#include "uploadestimate.h"

#include <algorithm>
#include <cmath>

namespace FigureLine {
namespace {

// Whole seconds, rounded up, never below one while the wait lasts.
qint64 wholeSeconds(qint64 ms) {
    return std::max<qint64>(1, (ms + 999) / 1000);
}

QString gettingReady(qint64 leftMs) {
    return QStringLiteral("Waiting %1 s for the instrument to get ready").arg(wholeSeconds(leftMs));
}

} // namespace

QString text(const FigureMoment &m) {
    const Upload::Progress &p = m.progress;
    switch (m.phase) {
    case Upload::Phase::Idle:
        return QString();
    case Upload::Phase::Opening:
        // A device server connects first; the countdown starts once the port is open.
        if (m.waitLeftMs < 0)
            return QStringLiteral("Opening %1").arg(m.port);
        return gettingReady(m.waitLeftMs + Upload::WaitAfterProgramCommandMs);
    case Upload::Phase::WaitingAfterP:
        // The "P" frame takes milliseconds to leave the line: the wait is still whole.
        return gettingReady(m.waitLeftMs >= 0 ? m.waitLeftMs : Upload::WaitAfterProgramCommandMs);
    case Upload::Phase::Counting:
    case Upload::Phase::Sending: {
        // Nothing to send is all of it gone.
        const UploadEstimate::Figures f = UploadEstimate::whileSending(p, m.sendingMs);
        const int percent = p.characters > 0 ? f.percent : 100;
        return QStringLiteral("Line %1 of %2 \u00b7 %3 % \u00b7 %4 left")
            .arg(p.line)
            .arg(p.lines)
            .arg(percent)
            .arg(UploadEstimate::clock(f.secondsLeft));
    }
    case Upload::Phase::Settling:
        return QStringLiteral("Letting the instrument settle: %1 s")
            .arg(wholeSeconds(m.waitLeftMs >= 0
                                  ? m.waitLeftMs
                                  : UploadEstimate::lineMs(m.queued) + Upload::WaitForAcceptanceMs));
    case Upload::Phase::Verifying:
    case Upload::Phase::AwaitingVerdict:
        return QStringLiteral("Waiting for the instrument's answer");
    }
    return QString();
}

} // namespace FigureLine
