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

void startVerification(ReplyState &state) {
    state.UploadAccepted = false;
    state.ReplyBuffer.clear();
    state.receivedSinceVerification.clear();
    state.verifying = true;
}

bool onlyEchoSinceVerification(const ReplyState &state) {
    static const QString sent = QStringLiteral("\x02+0\x04\x02"
                                               "B0\x04\x02V0\x04");
    return state.verifying && state.receivedSinceVerification == sent;
}

void handleReplyCharacter(ReplyState &state, const QString &received) {
    if (state.verifying && state.receivedSinceVerification.size() < ReplyState::MaxRecorded)
        state.receivedSinceVerification.append(received);
    if (received == QChar(STX)) {
        state.ReplyBuffer.clear();
    } else if (received == QChar(EOT)) {
        state.UploadAccepted = state.ReplyBuffer.startsWith(QLatin1Char('V'));
    } else if (state.ReplyBuffer.size() < ReplyState::MaxReplyLength) {
        state.ReplyBuffer.append(received.left(ReplyState::MaxReplyLength - state.ReplyBuffer.size()));
    }
}

void MSComm1_OnComm(MSComm &comm, ReplyState &state) {
    if (comm.CommEvent() != MSComm::comEvReceive)
        return;
    handleReplyCharacter(state, comm.Input());
}
