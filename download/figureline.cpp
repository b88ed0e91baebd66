#include "figureline.h"

#include <algorithm>
#include <cmath>

namespace FigureLine {
namespace {

// Whole seconds, rounded up, never below one while the wait lasts.
qint64 wholeSeconds(qint64 ms) {
    return std::max<qint64>(1, (ms + 999) / 1000);
}

qint64 lineMs(qint64 characters) {
    return qint64(std::ceil(double(std::max<qint64>(0, characters)) * 1000.0 / NominalCharactersPerSecond));
}

QString gettingReady(qint64 leftMs) {
    return QStringLiteral("Waiting %1 s for the instrument to get ready").arg(wholeSeconds(leftMs));
}

} // namespace

QString clock(double seconds) {
    if (seconds < 0 || !std::isfinite(seconds))
        return QStringLiteral("-:--");
    const qint64 whole = qint64(std::ceil(seconds));
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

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
        const qint64 sent = std::clamp<qint64>(p.charactersSent, 0, p.characters);
        const int percent = p.characters > 0 ? int(sent * 100 / p.characters) : 100;
        // The line sets the pace; a rate means something once it has had half a second.
        const double rate = m.sendingMs >= 500 && sent > 0 ? double(sent) * 1000.0 / double(m.sendingMs)
                                                           : NominalCharactersPerSecond;
        const double left = double(p.characters - sent) / rate +
                            (Upload::WaitForAcceptanceMs + Upload::VerdictDelayMs) / 1000.0;
        return QStringLiteral("Line %1 of %2 \u00b7 %3 % \u00b7 %4 left")
            .arg(p.line)
            .arg(p.lines)
            .arg(percent)
            .arg(clock(left));
    }
    case Upload::Phase::Settling:
        return QStringLiteral("Letting the instrument settle: %1 s")
            .arg(wholeSeconds(m.waitLeftMs >= 0 ? m.waitLeftMs
                                                : lineMs(m.queued) + Upload::WaitForAcceptanceMs));
    case Upload::Phase::Verifying:
    case Upload::Phase::AwaitingVerdict:
        return QStringLiteral("Waiting for the instrument's answer");
    }
    return QString();
}

} // namespace FigureLine
