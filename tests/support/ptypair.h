#pragma once

#include <QByteArray>
#include <QString>

// A pseudo-terminal pair standing in for a serial line. The master side is "the instrument"; the
// slave path is what the program opens. The pair keeps its own slave descriptor open, because a
// master read fails with EIO whenever no slave is open.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool isValid() const { return m_master >= 0; }
    QString slavePath() const { return m_slavePath; }
    int masterFd() const { return m_master; }
    // The pair's own slave descriptor: the line settings the program applied can be read through it.
    int slaveFd() const { return m_slave; }

    // Reads what has arrived, waiting at most timeoutMs for the first byte.
    QByteArray read(int timeoutMs);
    // Reads until n bytes have arrived or timeoutMs has passed. The caller's events run meanwhile: the
    // program's side writes from the event loop.
    QByteArray readExactly(qsizetype n, int timeoutMs);
    // Reads until nothing arrives for quietMs (or totalMs passes), the caller's events running.
    QByteArray readUntilQuiet(int quietMs, int totalMs);
    void write(const QByteArray &bytes);
    // Closes the master: the program's line then fails.
    void closeMaster();

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_slavePath;
};

// Points COM numbers at paths for the lifetime of the guard (CORVANE_PORT_MAP).
class PortMapGuard {
public:
    explicit PortMapGuard(const QString &map);
    ~PortMapGuard();

private:
    QByteArray m_old;
    bool m_hadOld;
};
