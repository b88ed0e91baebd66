#pragma once

#include "commandframes.h"

#include <QByteArray>
#include <QList>
#include <QString>

// What the property tests and the fuzz targets hold the code against, each worked out its own plain way
// rather than by the code it checks.
namespace Oracles {

// One upload as the echo judge sees it: the "P" frame, the file's characters and the verification
// frames, each handed to the judge as the upload hands it to the line; what the line gives back for each
// byte sent, read `lag` bytes later (and all of it in the waits after the "P" frame and after the file);
// then what an instrument behind the line answers.
struct EchoCase {
    QByteArray data;
    QList<QByteArray> back; // for each byte sent: nothing (lost), itself, or itself damaged
    qsizetype lag = 0;
    QByteArray answer;
    QString name;
};

struct Played {
    ReplyVerdict verdict = ReplyVerdict::NoReply;
    QString reply;
    bool echoes = false; // what the judge made of the line
    QByteArray received;
    QList<qsizetype> sentBefore;  // for each byte received, how many bytes had been sent when it was read
    qsizetype verificationAt = 0; // where in `received` the verification frames had gone out
};

// Everything the upload sends for a file of these characters.
QByteArray sentBy(const QByteArray &data);
// `back` must hold one entry for each byte sentBy(data) gives.
Played play(const EchoCase &c);

// Whether what came back shows the line gives back what it is sent: a run of 8 bytes of what had been sent
// when the run was read (all of it, no window), or a frame that is the "P", "+" or "B" frame with a byte
// added, lost or changed (by isOwnFrameText, which has a table of its own; frames start over where the
// verification frames went out).
bool showsEcho(const QByteArray &sent, const Played &played);

// Whether the built-in port table may be used with this settings file: every line (CR, LF or CR LF ends
// it) blank, a comment, "[files]" or "[record]", "lastFolder=..." in [files], "tags=..." or "path=..." in
// [record]; text only; no [ports] group.
bool allowsBuiltInTable(QByteArray settings);

} // namespace Oracles
