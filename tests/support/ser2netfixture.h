#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// One ser2net (Debian 4.3) in the foreground, with a configuration file of our own that bridges TCP ports
// on 127.0.0.1 to devices (pseudo-terminals). Never the system's service or its default configuration,
// which names the machine's real serial devices. Stopped by its process id.
class Ser2netFixture {
public:
    enum class Mode { Raw, Rfc2217 };

    Ser2netFixture() = default;
    ~Ser2netFixture() { stop(); }
    Ser2netFixture(const Ser2netFixture &) = delete;
    Ser2netFixture &operator=(const Ser2netFixture &) = delete;

    // The ser2net program, or empty when it is not installed.
    static QString program();

    // One more connection for the next start: a free port on 127.0.0.1 (or `port`) to `device`, which
    // gets `defaults` (ser2net's form, e.g. "9600n81") whenever a client connects, before any request of
    // its. Returns the port.
    quint16 add(Mode mode, const QString &device, const QString &defaults = QStringLiteral("9600n81"),
                quint16 port = 0);
    // Writes the configuration, starts ser2net and waits until it listens on every port. Also after
    // stop(): the same ports again.
    bool start();
    // SIGTERM, or SIGKILL when `hard`, to our own ser2net; waits for it to leave.
    void stop(bool hard = false);
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }

    quint16 port(int connection = 0) const { return m_connections.value(connection).port; }
    QString address(int connection = 0) const;
    qint64 pid() const { return m_process.processId(); }
    // What ser2net said on its standard output and error.
    QString output();

    // True while something listens on 127.0.0.1:port (the kernel's table; connecting would make ser2net
    // open the device).
    static bool listening(quint16 port);
    // A port nothing listens on right now.
    static quint16 freePort();

private:
    struct Connection {
        Mode mode;
        QString device;
        QString defaults;
        quint16 port;
    };
    QTemporaryDir m_dir;
    QProcess m_process;
    QList<Connection> m_connections;
    QString m_output;
};
