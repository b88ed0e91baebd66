#include "commandframes.h"

#include "mscomm.h"

#include <QVarLengthArray>
#include <algorithm>

void SendCommand(MSComm &comm, const QString &command, QString &value) {
    if (!comm.PortOpen())
        return;
    comm.setOutput(QString(QChar(STX)));
    comm.setOutput(command);
    if (value.isEmpty())
        value = QStringLiteral("0");
    comm.setOutput(value);
    comm.setOutput(QString(QChar(EOT)));
}

void SendCommand(MSComm &comm, const CommandFrame &frame) {
    QString value = QString::fromLatin1(frame.value);
    SendCommand(comm, QString::fromLatin1(frame.command), value);
}

QString frameText(const CommandFrame &frame) {
    return QChar(STX) + QString::fromLatin1(frame.command) + QString::fromLatin1(frame.value) + QChar(EOT);
}

QByteArray frameBytes(const CommandFrame &frame) {
    return frameText(frame).toLatin1();
}

namespace {

// What a line that gives back what is sent would return as a frame's text.
const QStringList &ownPayloads() {
    static const QStringList payloads = [] {
        QStringList texts{QString::fromLatin1(ProgramFrame.command) +
                          QString::fromLatin1(ProgramFrame.value)};
        for (const CommandFrame &frame : VerificationFrames)
            texts << QString::fromLatin1(frame.command) + QString::fromLatin1(frame.value);
        return texts;
    }();
    return payloads;
}

// Edits (a character added, lost or changed) that turn `a` into `b`, for texts of a few characters.
int editDistance(QStringView a, QStringView b) {
    QVarLengthArray<int, 16> row(b.size() + 1);
    for (qsizetype j = 0; j <= b.size(); ++j)
        row[j] = int(j);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const int above = row[j];
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// `rest` is own payloads back to back, in the order they were sent, from the `first`th on: frames whose
// STX and EOT were lost between them run together. Each has at most one character added, lost or changed.
bool ownFramesFrom(QStringView rest, qsizetype first, bool matchedOne) {
    if (rest.isEmpty())
        return matchedOne;
    const QStringList &payloads = ownPayloads();
    for (qsizetype next = first; next < payloads.size(); ++next) {
        const QString &own = payloads[next];
        // The part of `rest` this frame became: as long as the frame, one shorter or one longer.
        for (qsizetype length = own.size() - 1; length <= own.size() + 1; ++length) {
            if (length > rest.size())
                break;
            if (editDistance(rest.left(length), own) <= 1 && ownFramesFrom(rest.mid(length), next + 1, true))
                return true;
        }
    }
    return false;
}

} // namespace

bool isOwnFrameText(QStringView text) {
    // Every frame, each with a character more: anything longer is an answer.
    constexpr qsizetype Longest = 4 * 3;
    return text.size() <= Longest && ownFramesFrom(text, 0, false);
}

void startEchoWatch(ReplyState &state) {
    state.echo.start();
}

void startVerification(ReplyState &state) {
    state.UploadAccepted = false;
    state.ReplyBuffer.clear();
    state.repliesSinceVerification = 0;
    state.framesSinceVerification.clear();
    state.echo.restartFrame();
    state.verifying = true;
}

ReplyVerdict judgeReplies(const ReplyState &state, QString *reply) {
    if (reply)
        *reply = state.ReplyBuffer;
    if (!state.verifying)
        return state.UploadAccepted ? ReplyVerdict::Accepted : ReplyVerdict::Rejected;
    const bool echoes = state.echo.echoes();
    if (state.repliesSinceVerification == 0) {
        // What a line that gives back what it is sent left half way is the program's, not a reply.
        if (reply && echoes && isOwnFrameText(state.ReplyBuffer))
            reply->clear();
        return ReplyVerdict::NoReply;
    }
    if (!echoes) {
        // The frame that decided, not what a later frame left open has put in the buffer since.
        if (reply && !state.framesSinceVerification.isEmpty())
            *reply = state.framesSinceVerification.last();
        return state.UploadAccepted ? ReplyVerdict::Accepted : ReplyVerdict::Rejected;
    }
    // The line gives back what it is sent: the program's own frames, whole or damaged, are no answer,
    // though the last of them begins with "V".
    const QString *answer = nullptr;
    for (const QString &frame : state.framesSinceVerification) {
        if (!isOwnFrameText(frame))
            answer = &frame;
    }
    if (reply)
        *reply = answer ? *answer : QString();
    if (!answer)
        return ReplyVerdict::OnlyEcho;
    return answer->startsWith(QLatin1Char('V')) ? ReplyVerdict::Accepted : ReplyVerdict::Rejected;
}

void handleReplyCharacter(ReplyState &state, const QString &received) {
    state.echo.received(received);
    if (received == QChar(STX)) {
        state.ReplyBuffer.clear();
    } else if (received == QChar(EOT)) {
        state.UploadAccepted = state.ReplyBuffer.startsWith(QLatin1Char('V'));
        if (state.verifying) {
            ++state.repliesSinceVerification;
            state.framesSinceVerification.append(state.ReplyBuffer.left(256));
            if (state.framesSinceVerification.size() > ReplyState::MaxFramesRecorded)
                state.framesSinceVerification.removeFirst();
        }
    } else if (state.ReplyBuffer.size() < ReplyState::MaxReplyLength) {
        state.ReplyBuffer.append(received.left(ReplyState::MaxReplyLength - state.ReplyBuffer.size()));
    }
}

void MSComm1_OnComm(MSComm &comm, ReplyState &state) {
    if (comm.CommEvent() != MSComm::comEvReceive)
        return;
    handleReplyCharacter(state, comm.Input());
}
