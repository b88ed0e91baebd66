/*
 * Answers the download's boxes without an operator and keeps what they said. messageBox first
 * files a verdict or a missing file by caption, then chooses the answer by the buttons; a read
 * error goes on to answerReadError, which draws on the retry allowance. After stop() no file is
 * offered, and the answers that would carry the run on become No or Cancel.
 */
#include "terminaldialogs.h"

#include <QRegularExpression>

namespace {

// Boxes are told apart by these exact captions: one worded differently gets only the plain answer,
// and nothing is kept of it.
const QString ReadErrorCaption = QStringLiteral("ERROR");
const QString NoFileCaption = QStringLiteral("File Download");
const QString FileCheckCaption = QStringLiteral("File Check");
const QString AcceptedCaption = QStringLiteral("Upload Complete");
const QString RejectedCaption = QStringLiteral("Upload Error");

} // namespace

TerminalDialogs::TerminalDialogs(const QString &file, Policy policy) : m_file(file), m_policy(policy) {}

QString TerminalDialogs::getOpenFileName(const OpenRequest &) {
    return m_stopped ? QString() : m_file;
}

QString TerminalDialogs::oneLine(const QString &text) {
    static const QRegularExpression lineEnds(QStringLiteral("(\\r\\n|\\r|\\n)+"));
    return QString(text).replace(lineEnds, QStringLiteral(" ")).trimmed();
}

void TerminalDialogs::say(const QString &message) {
    if (onMessage)
        onMessage(message);
}

int TerminalDialogs::messageBox(const QString &text, const QString &caption, Icon, Buttons buttons) {
    const QString message = oneLine(text);
    if (caption == AcceptedCaption || caption == RejectedCaption) {
        m_verdict = caption == AcceptedCaption ? Verdict::Accepted : Verdict::Rejected;
        m_verdictMessage = message;
    } else if (caption == NoFileCaption) {
        m_noFile = true;
        if (onNoFile)
            onNoFile();
    }
    // Passes the raw text, not the one-line message, so the captured description keeps its own
    // line ends.
    if (buttons == RetryCancel && caption == ReadErrorCaption)
        return answerReadError(text);
    if (buttons == YesNo || buttons == YesNoDefaultNo) {
        // --force speaks for the File Check alone; any other Yes/No box gets No.
        const bool yes = caption == FileCheckCaption && m_policy.force && !m_stopped;
        if (caption == FileCheckCaption && !yes) {
            m_fileCheckRefused = true;
            m_fileCheckMessage = message;
        }
        say(message);
        if (caption == FileCheckCaption)
            say(yes ? QStringLiteral("Answered Yes (--force).")
                    : QStringLiteral("Answered No; --force sends such a file anyway."));
        return yes ? vbYes : vbNo;
    }
    say(message);
    return buttons == RetryCancel ? vbCancel : vbOK;
}

int TerminalDialogs::answerReadError(const QString &text) {
    // "... Please refer to the following description: <description> Error number is: <number>"
    static const QRegularExpression failure(
        QStringLiteral("Please refer to the following description: (.*) Error number is: (\\d+)\\s*$"),
        QRegularExpression::DotMatchesEverythingOption);
    // A text ending in "description: Disk full Error number is: 61" gives 61 and "Disk full". One
    // that doesn't match resets both, so no earlier box's failure lingers.
    const QRegularExpressionMatch match = failure.match(text);
    m_failureNumber = match.hasMatch() ? match.captured(2).toInt() : 0;
    m_failureDescription = match.hasMatch() ? match.captured(1) : QString();
    m_failureMessage = oneLine(text);
    say(m_failureMessage);
    // The count is never reset: with 2 retries, the first two read errors get Retry and the third
    // Cancel, whatever file they concern.
    if (!m_stopped && m_retriesUsed < m_policy.retries) {
        ++m_retriesUsed;
        say(QStringLiteral("Retry %1 of %2.").arg(m_retriesUsed).arg(m_policy.retries));
        if (!beforeRetry || beforeRetry())
            return vbRetry;
    }
    return vbCancel;
}
