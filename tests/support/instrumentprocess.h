#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// The virtual instrument (CORVANE_INSTRUMENT) as a process of its own, its pty linked at <dir>/com1,
// every upload it receives written to <dir>/received.bin. Its event lines are kept as they come.
class InstrumentProcess {
public:
    explicit InstrumentProcess(const QString &dir);
    ~InstrumentProcess();

    // The built instrument, or empty when it is not there.
    static QString program();

    // Starts it with --once and `extra` options; true once it says it is ready.
    bool start(const QStringList &extra = {});
    // Waits for it to leave (it does once the program has closed its port); its exit code, or -1.
    int waitForExit(int timeoutMs);

    // Everything it has said so far.
    QString output();
    // The number a line of the form "<prefix><number>ms" carries; -1 when there is none.
    qint64 milliseconds(const QString &prefix);
    // The waits it measured between the bytes it received, after the "P" frame and after the file:
    // empty when each is at least the one given and less than `slackMs` over it, else the first that is
    // not, with everything it said.
    QString waitsOutside(qint64 afterProgramCommandMs, qint64 forAcceptanceMs, qint64 slackMs);
    // The upload as the instrument received it.
    QByteArray received() const;

    const QString link;
    const QString dumpPath;
    QProcess process;

private:
    QString m_output;
};
