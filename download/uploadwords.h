#pragma once

#include "commandframes.h"

#include <QString>
#include <QStringList>

// The one word for each way an upload ends and each reason behind it. The upload record, the terminal's
// JSON and table, and `corvane log`'s table, JSON and CSV all say these, so one upload reads the same
// everywhere; the window's reason paragraph (reasons.h) says each reason in a sentence.
namespace UploadWords {

// How an upload ended.
extern const QString Accepted;
extern const QString NotAccepted;
extern const QString Failed;
extern const QString Cancelled;
extern const QString Interrupted;
extern const QString Closed; // the program ended in the middle
// Which failed, where the terminal tells them apart.
extern const QString PortFailed;
extern const QString FileFailed;

// Why it was not accepted, or was cancelled.
extern const QString Rejected;
extern const QString NoReply;
extern const QString OnlyEcho;
extern const QString FileCheck;

// What the replies said: Accepted, Rejected, NoReply or OnlyEcho.
QString reason(ReplyVerdict reason);
// An outcome with its reason, if any: "not accepted (no reply)", "cancelled (file check)".
QString withReason(const QString &outcome, const QString &reason);

// Every outcome, and every reason, a record line may hold.
const QStringList &outcomes();
const QStringList &reasons();

} // namespace UploadWords
