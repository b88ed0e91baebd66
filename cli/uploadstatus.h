#pragma once

#include "commandframes.h"

#include <QList>
#include <QString>

// How one port's upload ended, as the exit status and the operator see it.
struct Outcome {
    enum class Kind { Running, Accepted, Rejected, PortFailed, FileFailed, Interrupted };

    Kind kind = Kind::Running;
    int number = 0;  // the failure's number, 0 when there is none
    QString message; // what happened, one line in the operator's words
    // Accepted and Rejected: what the replies said (rejected, no reply, only echo).
    ReplyVerdict reason = ReplyVerdict::NoReply;
};

// Serial failures are 8000 and up; every other failure the download meets comes from the file.
Outcome::Kind failureKind(int number);

// 0 accepted, 1 not accepted, 3 port, 4 file, 130 interrupted.
int exitStatus(Outcome::Kind kind);
// Several ports: 130 when interrupted, else the highest status.
int exitStatus(const QList<Outcome::Kind> &kinds);

// One port's upload at a moment, for the output.
struct UploadStatus {
    enum class Stage { Opening, Sending, Settling, Verifying, Done };

    QString port;   // as given on the command line (COM3 for "3")
    QString device; // the device path it maps to
    Stage stage = Stage::Opening;
    QString caption; // the status line's text

    int line = 0; // the line being sent (the window's progress bar)
    int lines = 0;
    qint64 charactersSent = 0; // carried by the line so far
    qint64 characters = 0;
    double charactersPerSecond = 0; // since sending began; 0 before
    double secondsLeft = -1;        // to the verdict; negative when not known yet
    qint64 elapsedMs = 0;

    QString reply; // the instrument's reply text (ReplyBuffer)
    Outcome outcome;
};
