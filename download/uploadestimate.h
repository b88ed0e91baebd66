#pragma once

#include "upload.h"

#include <QString>

// An upload's figures from its events: the share of the file the line has carried, the pace it set and
// the time left to the verdict. Every front shows these (the window's figure line, the terminal's live
// line, its piped lines and its JSON), so they say the same of one upload.
//
// Times are milliseconds on the host's clock, started as the upload set out.
class UploadEstimate {
public:
    // 9600 baud, 8N1: the pace before any is measured, and what the line still holds.
    static constexpr double NominalCharactersPerSecond = 960;
    // A rate means something once the line has set the pace: the output queue fills at once.
    static constexpr qint64 RateAfterMs = 500;

    struct Figures {
        qint64 charactersSent = 0;      // carried by the line so far
        qint64 characters = 0;          // the file's, without line ends
        int percent = 0;                // of the file carried
        double charactersPerSecond = 0; // measured since the file began to go out; 0 before
        double secondsLeft = -1;        // to the verdict; negative when not known
    };

    // The upload's phase as it began, at `nowMs`; `queued`: the characters the line still held then.
    void phaseBegan(Upload::Phase phase, qint64 nowMs, qint64 queued = 0);
    Upload::Phase phase() const { return m_phase; }
    // The figures at `nowMs`, from the upload's progress.
    Figures at(const Upload::Progress &progress, qint64 nowMs) const;

    // While the file goes out, `sendingMs` after it began to.
    static Figures whileSending(const Upload::Progress &progress, qint64 sendingMs);
    // The share of `characters` that `sent` is; `allGone` when the line has carried the whole file.
    static int percent(qint64 sent, qint64 characters, bool allGone);
    // The time the line needs for `characters`, in milliseconds, rounded up.
    static qint64 lineMs(qint64 characters);
    // Seconds as "m:ss", rounded up: a countdown never shows 0:00 while something is left. "-:--" for a
    // time not known.
    static QString clock(double seconds);

private:
    Upload::Phase m_phase = Upload::Phase::Idle;
    qint64 m_sendingSinceMs = -1;
    qint64 m_settlingSinceMs = -1;
    qint64 m_queuedAtSettling = 0;
    qint64 m_verifyingSinceMs = -1;
};
