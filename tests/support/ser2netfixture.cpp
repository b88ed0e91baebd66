/*
 * Runs a private ser2net for tests. Connections are collected first; start() then turns the list
 * into one YAML file in a temporary directory, launches the program on it and polls the kernel's
 * socket tables until the configured ports listen. The list outlives stop(), so a later start()
 * binds the same ports again. Output is taken from the process when asked for and when it stops,
 * and keeps growing over restarts.
 */
#include "ser2netfixture.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>
#include <algorithm>

QString Ser2netFixture::program() {
    return QStandardPaths::findExecutable(QStringLiteral("ser2net"),
                                          {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
}

quint16 Ser2netFixture::freePort() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

quint16 Ser2netFixture::add(Mode mode, const QString &device, const QString &defaults, quint16 port) {
    // A port the system calls free stays free only until ser2net binds it, so it may come back for the
    // next connection: one of this server's own is never taken twice.
    const auto taken = [this](quint16 candidate) {
        return std::any_of(m_connections.cbegin(), m_connections.cend(),
                           [candidate](const Connection &c) { return c.port == candidate; });
    };
    // A port given by the caller skips the search and the check against taken ones. Otherwise up
    // to 100 free ports are tried, a taken one going back to 0 so that the loop goes on; a
    // returned 0 means none was found.
    for (int tries = 0; port == 0 && tries < 100; ++tries) {
        port = freePort();
        if (taken(port))
            port = 0;
    }
    m_connections.append({mode, device, defaults, port});
    return port;
}

QString Ser2netFixture::address(int connection) const {
    const Connection &c = m_connections.at(connection);
    return QStringLiteral("%1://127.0.0.1:%2").arg(c.mode == Mode::Raw ? "tcp" : "rfc2217").arg(c.port);
}

bool Ser2netFixture::start() {
    if (isRunning() || m_connections.isEmpty() || program().isEmpty() || !m_dir.isValid())
        return false;
    QString yaml;
    for (qsizetype i = 0; i < m_connections.size(); ++i) {
        const Connection &c = m_connections.at(i);
        const QString accepter = c.mode == Mode::Raw
                                     ? QStringLiteral("tcp,127.0.0.1,%1").arg(c.port)
                                     : QStringLiteral("telnet(rfc2217),tcp,127.0.0.1,%1").arg(c.port);
        yaml += QStringLiteral("connection: &c%1\n  accepter: %2\n  connector: serialdev,%3,%4,local\n")
                    .arg(i)
                    .arg(accepter, c.device, c.defaults);
    }
    const QString path = m_dir.filePath(QStringLiteral("ser2net.yaml"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(yaml.toUtf8()) < 0)
        return false;
    file.close();
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // -n: stays in the foreground, ours to stop; -u: no lock files; -c: only this configuration.
    m_process.start(program(), {QStringLiteral("-n"), QStringLiteral("-u"), QStringLiteral("-c"), path});
    if (!m_process.waitForStarted(5000))
        return false;
    const QDeadlineTimer deadline(10000);
    // The 10 seconds are one budget for the whole list, not for each port. Watching the process
    // state too ends the wait at once when ser2net exits, say over a configuration it refuses.
    for (const Connection &c : std::as_const(m_connections)) {
        while (!listening(c.port)) {
            if (deadline.hasExpired() || m_process.state() != QProcess::Running)
                return false;
            QThread::msleep(10);
        }
    }
    return true;
}

void Ser2netFixture::stop(bool hard) {
    if (!isRunning())
        return;
    if (hard)
        m_process.kill();
    else
        m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    output();
}

QString Ser2netFixture::output() {
    m_output += QString::fromLocal8Bit(m_process.readAll());
    return m_output;
}

bool Ser2netFixture::listening(quint16 port) {
    // An IPv6 socket is listed in tcp6 alone, even one that takes IPv4 clients too, so both tables
    // are read; one that cannot be opened is skipped. Port 4001 is hex FA1, padded to four digits
    // and searched as ":0FA1" at the end of the local address.
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // "sl local_address rem_address st ...": the local port in hex after the colon; 0A is LISTEN.
        const QByteArray wanted = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (const QByteArray &line : lines) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 3 && fields[1].endsWith(wanted) && fields[3] == "0A")
                return true;
        }
    }
    return false;
}
