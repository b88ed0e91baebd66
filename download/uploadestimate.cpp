/*
 * Turns the moments an upload's phases began and its progress counts into percent, pace and
 * seconds left. phaseBegan stamps the times and at() reads them against the same host clock, so
 * phases have to be reported as they happen. Until half a second of sending has been timed, the
 * nominal 960 characters a second stands in for the pace.
 */
#include "uploadestimate.h"

#include <algorithm>
#include <cmath>

namespace {

// The paced waits before the file goes out, and the instrument's time after it.
constexpr double WaitsBeforeSeconds = (Upload::WaitAfterOpenMs + Upload::WaitAfterProgramCommandMs) / 1000.0;
// 5000 ms and 200 ms, so 5.2 s.
constexpr double WaitsAfterSeconds = (Upload::WaitForAcceptanceMs + Upload::VerdictDelayMs) / 1000.0;

// The inner max keeps the upper bound from falling below 0, which std::clamp does not allow.
qint64 sentOf(const Upload::Progress &progress) {
    return std::clamp<qint64>(progress.charactersSent, 0, std::max<qint64>(0, progress.characters));
}

} // namespace

// A repeated report of the current phase is dropped, so its start time does not move.
// AwaitingVerdict after Verifying keeps the earlier stamp, as the last 200 ms are counted from
// there.
void UploadEstimate::phaseBegan(Upload::Phase phase, qint64 nowMs, qint64 queued) {
    if (phase == m_phase)
        return;
    switch (phase) {
    case Upload::Phase::Sending:
        m_sendingSinceMs = nowMs;
        break;
    case Upload::Phase::Settling:
        m_settlingSinceMs = nowMs;
        m_queuedAtSettling = queued;
        break;
    case Upload::Phase::Verifying:
    case Upload::Phase::AwaitingVerdict:
        if (m_phase != Upload::Phase::Verifying)
            m_verifyingSinceMs = nowMs;
        break;
    default:
        break;
    }
    m_phase = phase;
}

// With 4800 of 9600 characters sent after 5000 ms: 50 percent, 960 a second, and 5 s for the rest
// plus 5.2 s of waits, so 10.2 s left.
UploadEstimate::Figures UploadEstimate::whileSending(const Upload::Progress &progress, qint64 sendingMs) {
    Figures f;
    f.characters = progress.characters;
    f.charactersSent = sentOf(progress);
    f.percent = percent(f.charactersSent, f.characters, false);
    if (sendingMs >= RateAfterMs)
        f.charactersPerSecond = double(f.charactersSent) * 1000.0 / double(sendingMs);
    // A line that has carried nothing yet has pace 0, which must not become the divisor.
    const double rate = f.charactersPerSecond > 0 ? f.charactersPerSecond : NominalCharactersPerSecond;
    f.secondsLeft = double(f.characters - f.charactersSent) / rate + WaitsAfterSeconds;
    return f;
}

UploadEstimate::Figures UploadEstimate::at(const Upload::Progress &progress, qint64 nowMs) const {
    Figures f;
    f.characters = progress.characters;
    const double now = double(nowMs) / 1000.0;
    switch (m_phase) {
    case Upload::Phase::Idle: // a port being tested before the upload sets out
    case Upload::Phase::Opening:
    case Upload::Phase::WaitingAfterP:
    case Upload::Phase::Counting:
        // 9600 characters, 1 s after setting out: 1.5 s of waits, 10 s on the line and 5.2 s after
        // it make 16.7 s.
        f.secondsLeft = std::max(0.0, WaitsBeforeSeconds - now) +
                        double(f.characters) / NominalCharactersPerSecond + WaitsAfterSeconds;
        break;
    case Upload::Phase::Sending:
        return whileSending(progress, nowMs - m_sendingSinceMs);
    case Upload::Phase::Settling:
    case Upload::Phase::Verifying:
    case Upload::Phase::AwaitingVerdict: {
        f.charactersSent = sentOf(progress);
        f.percent = percent(f.charactersSent, f.characters, true);
        // The wait for the instrument starts once the line has carried what was queued.
        const double drainedAt =
            double(m_settlingSinceMs) / 1000.0 + double(m_queuedAtSettling) / NominalCharactersPerSecond;
        // Time after the line ran dry is left out, or the pace would sink during the wait.
        // Settling from 12.5 s with 480 characters queued drains at 13 s.
        const double sending = std::min(now, drainedAt) - double(m_sendingSinceMs) / 1000.0;
        if (m_sendingSinceMs >= 0 && sending * 1000.0 >= double(RateAfterMs))
            f.charactersPerSecond = double(f.charactersSent) / sending;
        if (m_phase == Upload::Phase::Settling)
            f.secondsLeft = drainedAt + WaitsAfterSeconds - now;
        else
            f.secondsLeft = Upload::VerdictDelayMs / 1000.0 - double(nowMs - m_verifyingSinceMs) / 1000.0;
        // An overdue verdict holds at 0, since a negative value means unknown.
        f.secondsLeft = std::max(0.0, f.secondsLeft);
        break;
    }
    }
    return f;
}

int UploadEstimate::percent(qint64 sent, qint64 characters, bool allGone) {
    if (characters <= 0)
        return allGone ? 100 : 0;
    // Rounds down: 199 of 200 is 99, so 100 appears only when everything is sent.
    return int(std::clamp<qint64>(sent * 100 / characters, 0, 100));
}

qint64 UploadEstimate::lineMs(qint64 characters) {
    return qint64(std::ceil(double(std::max<qint64>(0, characters)) * 1000.0 / NominalCharactersPerSecond));
}

// 59.2 s rounds up to 60 before the split, which gives "1:00" and not "0:60".
QString UploadEstimate::clock(double seconds) {
    if (seconds < 0 || !std::isfinite(seconds))
        return QStringLiteral("-:--");
    const qint64 whole = qint64(std::ceil(seconds));
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}
