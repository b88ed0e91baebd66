#pragma once

#include "dialogs.h"

#include <QString>
#include <functional>

// The download's boxes, answered from the command line. The file dialog chooses FILE; the read-error
// box is answered Retry up to the allowed number of times, then Cancel; the Intel HEX check's Yes/No
// box No, unless --force; every other box OK. Each box becomes a one-line message, and what the boxes
// said is kept for the end.
class TerminalDialogs : public Dialogs {
public:
    struct Policy {
        int retries = 0;
        bool force = false;
    };

    TerminalDialogs(const QString &file, Policy policy);

    // Every box as a one-line message for the operator.
    std::function<void(const QString &message)> onMessage;
    // Runs before Retry is answered: the pause an operator's hand would take. False answers Cancel.
    std::function<bool()> beforeRetry;
    // Runs while the no-file box is shown, with the port still as the failure left it.
    std::function<void()> onNoFile;

    // From now on every box is answered Cancel or No: the run is being stopped.
    void stop() { m_stopped = true; }

    enum class Verdict { None, Accepted, Rejected };
    Verdict verdict() const { return m_verdict; }
    const QString &verdictMessage() const { return m_verdictMessage; }
    // The failure of the last read-error box, as the box said it; number 0 when there was none.
    int failureNumber() const { return m_failureNumber; }
    const QString &failureDescription() const { return m_failureDescription; }
    const QString &failureMessage() const { return m_failureMessage; }
    bool fileCheckRefused() const { return m_fileCheckRefused; }
    const QString &fileCheckMessage() const { return m_fileCheckMessage; }
    bool noFile() const { return m_noFile; }
    int retriesUsed() const { return m_retriesUsed; }

    int messageBox(const QString &text, const QString &caption, Icon icon, Buttons buttons) override;
    QString getOpenFileName(const OpenRequest &request) override;

    // A box's text on one line: its CR LF pairs (and lone line ends) become single blanks.
    static QString oneLine(const QString &text);

private:
    void say(const QString &message);
    int answerReadError(const QString &text);

    QString m_file;
    Policy m_policy;
    bool m_stopped = false;
    Verdict m_verdict = Verdict::None;
    QString m_verdictMessage;
    int m_failureNumber = 0;
    QString m_failureDescription;
    QString m_failureMessage;
    bool m_fileCheckRefused = false;
    QString m_fileCheckMessage;
    bool m_noFile = false;
    int m_retriesUsed = 0;
};
