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

void handleReplyCharacter(ReplyState &state, const QString &received) {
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
