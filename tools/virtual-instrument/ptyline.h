#pragma once

#include <QByteArray>
#include <QString>
#include <termios.h>

// The instrument's end of a pseudo-terminal. The master runs in packet mode with EXTPROC set on the
// slave, so every change of the slave's settings reaches us as a status packet: that is how we see the
// program open its port (it configures the line) and close it (it puts our settings back).
class PtyLine {
public:
    struct Read {
        QByteArray data;
        bool settingsChanged = false;
        bool failed = false;
    };

    PtyLine() = default;
    ~PtyLine();
    PtyLine(const PtyLine &) = delete;
    PtyLine &operator=(const PtyLine &) = delete;

    // Creates the pty; false with *error set when it cannot.
    bool create(QString *error);
    int masterFd() const { return m_master; }
    QString slavePath() const { return m_slavePath; }

    // Points path at the slave. An existing symbolic link is replaced; anything else is left alone.
    bool linkAt(const QString &path, QString *error);
    // Removes the link if it still points at our slave.
    void unlink();

    // One read of at most maxBytes of data, without waiting.
    Read read(int maxBytes);
    // Writes all of bytes, waiting for room if the program's side is full.
    bool write(const QByteArray &bytes);

    // True while the slave's settings are ours: nobody has configured the line.
    bool settingsAreIdle() const;
    // The slave's settings in the "9600,N,8,1" form, with the flow control when there is one.
    QString describeSettings() const;

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_slavePath;
    QString m_linkPath;
    termios m_idle{};
};
