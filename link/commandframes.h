#pragma once

#include <QString>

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

// What the instrument's replies have told us so far. Owned by the window.
struct ReplyState {
    // Characters since the last STX, STX and EOT left out.
    QString ReplyBuffer;
    bool UploadAccepted = false;

    // Only the first character is ever examined, so the buffer stops growing here; an instrument that
    // chatters without STX cannot eat memory.
    static constexpr qsizetype MaxReplyLength = 4096;

    // Everything received since the verification frames went out, as far as it takes to tell an answer
    // from the frames coming straight back.
    QString receivedSinceVerification;
    bool verifying = false;
    // Reply frames ended (EOTs received) since the verification frames went out.
    int repliesSinceVerification = 0;
    static constexpr qsizetype MaxRecorded = 64;
};

// What the replies since the verification frames say.
enum class ReplyVerdict {
    Accepted, // the last reply frame begins with "V"
    Rejected, // the last reply frame does not
    NoReply,  // no reply frame ended
    OnlyEcho, // what came back is exactly the frames the program sent
};
ReplyVerdict judgeReplies(const ReplyState &state);

// Before the verification frames: no earlier reply, whole or half, may count for them.
void startVerification(ReplyState &state);
// True when all that came back since is exactly the frames the program sent: a line that echoes (a
// loopback plug, a half-duplex adapter), not an instrument that answered.
bool onlyEchoSinceVerification(const ReplyState &state);

// Writes STX, command, value ("0" when empty; the caller's variable gets it too), EOT.
// Does nothing on a closed port. Failures of Output pass to the caller.
void SendCommand(MSComm &comm, const QString &command, QString &value);
// The same for a frame of the table.
void SendCommand(MSComm &comm, const CommandFrame &frame);

// One received character (or the empty text) through the reply rules.
void handleReplyCharacter(ReplyState &state, const QString &received);

// The OnComm handler: reads one character on a receive event and applies the reply rules.
void MSComm1_OnComm(MSComm &comm, ReplyState &state);
