/*
 * Holds the words an upload's end is described with and turns a reply verdict into one of them.
 * The two lists are built from the same constants, so a record's words and the lists can't drift
 * apart; "port failed" and "file error" are in neither.
 */
#include "uploadwords.h"

namespace UploadWords {

const QString Accepted = QStringLiteral("accepted");
const QString NotAccepted = QStringLiteral("not accepted");
const QString Failed = QStringLiteral("failed");
const QString Cancelled = QStringLiteral("cancelled");
const QString Interrupted = QStringLiteral("interrupted");
const QString Closed = QStringLiteral("closed");
const QString PortFailed = QStringLiteral("port failed");
const QString FileFailed = QStringLiteral("file error");

const QString Rejected = QStringLiteral("rejected");
const QString NoReply = QStringLiteral("no reply");
const QString OnlyEcho = QStringLiteral("only echo");
const QString FileCheck = QStringLiteral("file check");

QString reason(ReplyVerdict reason) {
    switch (reason) {
    case ReplyVerdict::Accepted:
        return Accepted;
    case ReplyVerdict::Rejected:
        return Rejected;
    case ReplyVerdict::NoReply:
        return NoReply;
    // Leaves the switch for the return below, so a value outside the enumerators also reads "only
    // echo".
    case ReplyVerdict::OnlyEcho:
        break;
    }
    return OnlyEcho;
}

QString withReason(const QString &outcome, const QString &reason) {
    return reason.isEmpty() ? outcome : outcome + QStringLiteral(" (") + reason + QLatin1Char(')');
}

const QStringList &outcomes() {
    // Built on the first call from the constants above, which must be initialised by then.
    static const QStringList words{Accepted, NotAccepted, Failed, Cancelled, Interrupted, Closed};
    return words;
}

const QStringList &reasons() {
    static const QStringList words{Rejected, NoReply, OnlyEcho, FileCheck};
    return words;
}

} // namespace UploadWords
