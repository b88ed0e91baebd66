/*
 * Builds the sentences that explain how an upload ended. verdictReason() works from the
 * instrument's answer, while failureReason() works from a failure number and the phase it struck
 * in, and passes file failures on to fileFailureReason(). An empty string means there is no reason
 * to give, and withReason() then leaves the message as it is.
 */
#include "reasons.h"

#include "commondialog.h"
#include "linereader.h"
#include "preflight.h"
#include "printable.h"

namespace UploadTexts {
namespace {

const QString crlf = QStringLiteral("\r\n");
// A reply longer than this is cut: the box is for reading, the upload record keeps it whole.
constexpr qsizetype LongestReplyShown = 60;

// An instrument's reply as it can be read, and not too long to read.
QString readable(const QString &reply) {
    // The cut is made before escaping, so an escape such as \x1b is never split, though the shown
    // text can grow beyond 60 characters. A reply of 61 characters shows its first 60 and then the
    // dots.
    return Printable::shown(reply.left(LongestReplyShown)) +
           (reply.size() > LongestReplyShown ? QStringLiteral("...") : QString());
}

// Decides whether the file or the line gets the blame. Each number accepted here needs its own
// case in fileReason(), or the operator gets an empty reason. Overflow is left out because
// fileFailureReason() words it itself, so failureReason() tests for it separately.
bool isFileFailure(int number) {
    switch (number) {
    case LineReader::FileNotFound:
    case LineReader::DeviceIOError:
    case LineReader::PermissionDenied:
    case LineReader::PathFileAccessError:
    case Failure::ReadPastEnd:
    case Preflight::FileTooLarge:
        return true;
    default:
        return false;
    }
}

// The phrase is put straight after "failed" in failureReason(), so it has to read on from there,
// without a capital or a full stop. A phase without a phrase gives an empty string, and the
// sentence then ends at "failed".
QString whileDoing(Upload::Phase phase) {
    switch (phase) {
    case Upload::Phase::Opening:
        return QStringLiteral("as it was opened");
    case Upload::Phase::WaitingAfterP:
        return QStringLiteral("while the instrument got ready for the file");
    case Upload::Phase::Counting:
    case Upload::Phase::Sending:
        return QStringLiteral("while the file was going out");
    case Upload::Phase::Settling:
        return QStringLiteral("while the instrument was taking in the file");
    case Upload::Phase::Verifying:
    case Upload::Phase::AwaitingVerdict:
        return QStringLiteral("while the instrument was asked whether it took the file");
    default:
        return QString();
    }
}

QString fileReason(int number, const QString &title) {
    switch (number) {
    case LineReader::FileNotFound:
        return QStringLiteral("The file %1 is not there any more: it was moved, renamed or deleted. Put it "
                              "back and press Retry, or press Cancel and choose it again.")
            .arg(title);
    case LineReader::PermissionDenied:
        return QStringLiteral("This user may not read the file %1. Ask for read permission on it, or copy it "
                              "to a folder of your own, and choose it again.")
            .arg(title);
    case LineReader::PathFileAccessError:
        return QStringLiteral("%1 cannot be read as a file. Choose the firmware file itself.").arg(title);
    case LineReader::DeviceIOError:
        return QStringLiteral("The disk or network folder that holds %1 failed to read it. Copy the file to "
                              "this computer's own disk and choose it again.")
            .arg(title);
    case Failure::ReadPastEnd:
        return QStringLiteral("The file %1 is empty: it holds nothing to send. Check that it is the right "
                              "file, or ask for the firmware file again.")
            .arg(title);
    case Preflight::FileTooLarge:
        return QStringLiteral("%1 is far larger than a firmware file. Check that it is the right file.")
            .arg(title);
    default:
        return QString();
    }
}

} // namespace

QString failureText(const Failure &failure) {
    return failure.withNumber();
}

// An accepted upload returns at once, so the warning about a resumed upload is added only to the
// other outcomes. Those set the reason and break out of the switch to reach it; a return in one of
// them would lose the warning.
QString verdictReason(const Upload::Verdict &verdict, const QString &portLabel) {
    QString reason;
    switch (verdict.reason) {
    case ReplyVerdict::Accepted:
        return QStringLiteral("The instrument on %1 took the firmware.").arg(portLabel);
    case ReplyVerdict::Rejected:
        // An empty reply is still an answer, unlike NoReply, and gets its own wording so that the
        // operator does not see a pair of empty quotes. In the other branch both values go in
        // through one arg() call, so a "%1" inside the reply or the label is not taken for a place
        // marker.
        if (verdict.reply.isEmpty())
            reason =
                QStringLiteral("The instrument on %1 answered with an empty reply: it did not take the "
                               "firmware. Check that the file is meant for this instrument, then load it "
                               "again.")
                    .arg(portLabel);
        else
            reason =
                QStringLiteral("The instrument on %1 answered \"%2\": it did not take the firmware. Check "
                               "that the file is meant for this instrument, then load it again.")
                    .arg(portLabel, readable(verdict.reply));
        break;
    case ReplyVerdict::NoReply:
        reason =
            QStringLiteral("The instrument on %1 did not answer. Check that it is switched on, that the "
                           "cable goes to it, and that it was ready for new firmware; then load the file "
                           "again.")
                .arg(portLabel);
        break;
    case ReplyVerdict::OnlyEcho:
        reason =
            QStringLiteral("Only this program's own frames came back from %1: the line gives back what it "
                           "is sent (a loopback plug or an echoing adapter), and no instrument answered. "
                           "Check that the cable goes to the instrument.")
                .arg(portLabel);
        break;
    }
    // Retry went on where the line had stopped; whatever the instrument lost meanwhile is not in it.
    if (verdict.resumed)
        reason +=
            QStringLiteral(" The upload was resumed part-way through the file after the line failed, so "
                           "the instrument may have missed part of it: load the file again from the "
                           "start.");
    return reason;
}

QString fileFailureReason(const Failure &failure, const QString &fileTitle) {
    // The file's own numbers come first, then overflow, which covers both too many lines and too
    // long a line, since the number alone does not tell them apart. Any other number gives an
    // empty string.
    const int number = failure.number();
    if (isFileFailure(number))
        return fileReason(number, fileTitle);
    if (number == Failure::Overflow)
        return QStringLiteral("%1 has more than 32,767 lines, or a line of more than 32,767 characters: it "
                              "cannot be sent as it is. Check that it is the right file.")
            .arg(fileTitle);
    return QString();
}

QString failureReason(const Upload::FailureReport &report, const QString &portLabel,
                      const QString &fileTitle) {
    const Failure &failure = report.failure;
    const int number = failure.number();
    // A cancel is the operator's own choice and needs no explanation.
    if (number == CommonDialog::cdlCancel)
        return QString();
    if (isFileFailure(number) || number == Failure::Overflow)
        return fileFailureReason(failure, fileTitle);
    // Everything else comes from the port: the file is not to blame, whatever the box's first words say.
    const QString during = whileDoing(report.phase);
    // The text grows in steps: for a failure while settling on COM3 it reads "The file is fine:
    // the line to the instrument on COM3 failed while the instrument was taking in the file.",
    // then the advice, then what to do next.
    QString reason =
        QStringLiteral("The file is fine: the line to the instrument on %1 failed").arg(portLabel);
    if (!during.isEmpty())
        reason += QLatin1Char(' ') + during;
    // The failure's own advice takes precedence; the general hint about cable and power stands in
    // only when it has none.
    reason += QStringLiteral(". ") +
              (failure.advice().isEmpty()
                   ? QStringLiteral("Check the cable and that the instrument is switched on.")
                   : failure.advice());
    // While the port was being opened there is no stopping point to carry on from, so this text
    // speaks of loading the file again and does not offer Retry.
    if (report.phase == Upload::Phase::Opening)
        return reason + QStringLiteral(" Then load the file again.");
    return reason +
           QStringLiteral(" Retry carries on from where the line stopped. If the instrument was "
                          "switched off or restarted meanwhile, press Cancel and load the file again "
                          "from the start.");
}

QString withReason(const QString &text, const QString &reason) {
    return reason.isEmpty() ? text : text + crlf + crlf + reason;
}

} // namespace UploadTexts
