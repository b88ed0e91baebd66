#pragma once

#include "echojudge.h"

#include <QString>
#include <QStringList>
#include <QStringView>

class MSComm;

inline constexpr char16_t STX = 0x02;
inline constexpr char16_t EOT = 0x04;

// A command frame's payload: the command, then its value.
struct CommandFrame {
    const char *command;
    const char *value;
};

// The frame that tells the instrument to expect firmware.
inline constexpr CommandFrame ProgramFrame{"P", "0"};
// The verification sequence, in the order it goes out. Sent from this table and recognised from it when
// it comes straight back, so the two can never disagree.
inline constexpr CommandFrame VerificationFrames[] = {{"+", "0"}, {"B", "0"}, {"V", "0"}};

// STX, command, value, EOT: the frame as it travels.
QString frameText(const CommandFrame &frame);
QByteArray frameBytes(const CommandFrame &frame);

// What the instrument's replies have told us so far. Owned by the window.
struct ReplyState {
    // Characters since the last STX, STX and EOT left out.
    QString ReplyBuffer;
    bool UploadAccepted = false;

    // Only the first character is ever examined, so the buffer stops growing here; an instrument that
    // chatters without STX cannot eat memory.
    static constexpr qsizetype MaxReplyLength = 4096;

    // Whether the line gives back what the program sends, watched from the "P" frame on. The upload tells
    // it what goes out.
    EchoJudge echo;

    bool verifying = false;
    // Reply frames ended (EOTs received) since the verification frames went out, and their texts.
    int repliesSinceVerification = 0;
    QStringList framesSinceVerification;
    static constexpr qsizetype MaxFramesRecorded = 64;
};

// From the "P" frame on: is the line giving back what the program sends? Everything sent from now on
// goes to `state.echo` too.
void startEchoWatch(ReplyState &state);

// What the replies since the verification frames say. On a line that has shown it gives back what is
// sent, only a reply frame that is not one of the program's own frames, whole or with a byte added, lost
// or changed, is an answer; elsewhere the last reply frame decides, as it always has.
enum class ReplyVerdict {
    Accepted, // the last answer begins with "V"
    Rejected, // the last answer does not
    NoReply,  // no reply frame ended
    OnlyEcho, // only the program's own frames came back, whole or damaged
};
// `reply`, when given, gets the instrument's reply: the last answer's text, never the program's own frame.
ReplyVerdict judgeReplies(const ReplyState &state, QString *reply = nullptr);
// A frame's text that is the program's own frames coming back: one of them, or several in the order they
// were sent (their STX and EOT lost between them), each with at most one byte added, lost or changed.
bool isOwnFrameText(QStringView text);

// Before the verification frames: no earlier reply, whole or half, may count for them.
void startVerification(ReplyState &state);

// Writes STX, command, value ("0" when empty; the caller's variable gets it too), EOT.
// Does nothing on a closed port. Failures of Output pass to the caller.
void SendCommand(MSComm &comm, const QString &command, QString &value);
// The same for a frame of the table.
void SendCommand(MSComm &comm, const CommandFrame &frame);

// One received character (or the empty text) through the reply rules.
void handleReplyCharacter(ReplyState &state, const QString &received);

// The OnComm handler: reads one character on a receive event and applies the reply rules.
void MSComm1_OnComm(MSComm &comm, ReplyState &state);
