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

void startVerification(ReplyState &state) {
    state.UploadAccepted = false;
    state.ReplyBuffer.clear();
    state.receivedSinceVerification.clear();
    state.repliesSinceVerification = 0;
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

ReplyVerdict judgeReplies(const ReplyState &state) {
    if (state.verifying && state.repliesSinceVerification == 0)
        return ReplyVerdict::NoReply;
    // The frames coming straight back are no answer, though the last of them begins with "V".
    if (onlyEchoSinceVerification(state))
        return ReplyVerdict::OnlyEcho;
    return state.UploadAccepted ? ReplyVerdict::Accepted : ReplyVerdict::Rejected;
}

void handleReplyCharacter(ReplyState &state, const QString &received) {
    if (state.verifying && state.receivedSinceVerification.size() < ReplyState::MaxRecorded)
        state.receivedSinceVerification.append(received);
    if (received == QChar(STX)) {
        state.ReplyBuffer.clear();
    } else if (received == QChar(EOT)) {
        state.UploadAccepted = state.ReplyBuffer.startsWith(QLatin1Char('V'));
        if (state.verifying)
            ++state.repliesSinceVerification;
    } else if (state.ReplyBuffer.size() < ReplyState::MaxReplyLength) {
        state.ReplyBuffer.append(received.left(ReplyState::MaxReplyLength - state.ReplyBuffer.size()));
    }
}

void MSComm1_OnComm(MSComm &comm, ReplyState &state) {
    if (comm.CommEvent() != MSComm::comEvReceive)
        return;
    handleReplyCharacter(state, comm.Input());
}
