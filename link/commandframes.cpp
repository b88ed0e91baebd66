#include "commandframes.h"

#include "mscomm.h"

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

// `rest` is one or more own payloads back to back, with at most `edits` bytes added or lost in all.
bool ownFramesFrom(QStringView rest, int edits, bool matchedOne) {
    if (rest.isEmpty())
        return matchedOne;
    for (const QString &own : ownPayloads()) {
        if (rest.startsWith(own) && ownFramesFrom(rest.mid(own.size()), edits, true))
            return true;
        if (edits == 0)
            continue;
        // A byte of this frame lost.
        for (qsizetype k = 0; k < own.size(); ++k) {
            const QString lost = QString(own).remove(k, 1);
            if (rest.startsWith(lost) && ownFramesFrom(rest.mid(lost.size()), edits - 1, true))
                return true;
        }
        // A byte added before, inside or after this frame.
        if (rest.size() > own.size()) {
            for (qsizetype k = 0; k <= own.size(); ++k) {
                if (rest.left(k) == QStringView(own).left(k) &&
                    rest.mid(k + 1, own.size() - k) == QStringView(own).mid(k) &&
                    ownFramesFrom(rest.mid(own.size() + 1), edits - 1, true))
                    return true;
            }
        }
    }
    return false;
}

} // namespace

bool isOwnFrameText(QStringView text) {
    // Three frames and a byte at most: anything longer is an answer.
    constexpr qsizetype Longest = 3 * 2 + 1;
    return text.size() <= Longest && ownFramesFrom(text, 1, false);
}

void startEchoWatch(ReplyState &state, const QString &dataStart) {
    state.watchingEcho = true;
    state.lineEchoes = false;
    state.receivedRecently.clear();
    state.echoProbes[0] = frameText(ProgramFrame);
    // A few characters could come from an instrument by chance; the start of a record could not.
    state.echoProbes[1] = dataStart.size() >= 4 ? dataStart.left(16) : QString();
}

void startVerification(ReplyState &state) {
    state.UploadAccepted = false;
    state.ReplyBuffer.clear();
    state.watchingEcho = false;
    state.receivedSinceVerification.clear();
    state.repliesSinceVerification = 0;
    state.framesSinceVerification.clear();
    state.verifying = true;
}

bool onlyEchoSinceVerification(const ReplyState &state) {
    static const QString sent = [] {
        QString frames;
        for (const CommandFrame &frame : VerificationFrames)
            frames += frameText(frame);
        return frames;
    }();
    return state.verifying && state.receivedSinceVerification == sent;
}

ReplyVerdict judgeReplies(const ReplyState &state, QString *reply) {
    if (reply)
        *reply = state.ReplyBuffer;
    if (!state.verifying)
        return state.UploadAccepted ? ReplyVerdict::Accepted : ReplyVerdict::Rejected;
    if (state.repliesSinceVerification == 0) {
        // What a line that gives back what it is sent left half way is the program's, not a reply.
        if (reply && state.lineEchoes && isOwnFrameText(state.ReplyBuffer))
            reply->clear();
        return ReplyVerdict::NoReply;
    }
    if (!state.lineEchoes && !onlyEchoSinceVerification(state))
        return state.UploadAccepted ? ReplyVerdict::Accepted : ReplyVerdict::Rejected;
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
    if (state.watchingEcho) {
        state.receivedRecently.append(received);
        if (state.receivedRecently.size() > 32)
            state.receivedRecently.remove(0, state.receivedRecently.size() - 32);
        for (const QString &probe : state.echoProbes) {
            if (!probe.isEmpty() && state.receivedRecently.endsWith(probe)) {
                state.lineEchoes = true;
                state.watchingEcho = false;
            }
        }
    }
    if (state.verifying && state.receivedSinceVerification.size() < ReplyState::MaxRecorded)
        state.receivedSinceVerification.append(received);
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
