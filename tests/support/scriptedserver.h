#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>

// A misbehaving device server on 127.0.0.1, in this process, for the faults ser2net does not play: what
// it answers to what it received is scripted. It keeps everything it received on any connection.
class ScriptedServer : public QObject {
public:
    // Given what this connection received so far, of which the bytes from `newFrom` on just came, what to
    // write back.
    using Script = std::function<QByteArray(const QByteArray &received, qsizetype newFrom)>;
    enum class Behaviour {
        Answer,      // reads, and writes what the script says (nothing without one)
        CloseAtOnce, // accepts and closes
        Deaf,        // accepts and never reads, with a receive buffer of a few kilobytes
    };

    explicit ScriptedServer(Script script = {}, Behaviour behaviour = Behaviour::Answer, quint16 port = 0);
    ~ScriptedServer() override;

    quint16 port() const { return m_server.serverPort(); }
    QString address(const char *scheme = "rfc2217") const;
    // Closes the client's connection as a server that stops does (FIN).
    void dropClient();
    // Stops listening, and listens again on the same port.
    void stopListening() { m_server.close(); }
    bool listenAgain();
    int connections() const { return m_connections; }

    // Everything received, on every connection.
    QByteArray received;

private:
    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
    Script m_script;
    Behaviour m_behaviour;
    quint16 m_port = 0;
    int m_connections = 0;
};

// Plays ser2net's side of the RFC 2217 negotiation as recorded, confirming the baud rate with `baudReply`
// (four bytes, big-endian; 9600 by default).
ScriptedServer::Script rfc2217Script(const QByteArray &baudReply = QByteArray::fromHex("00002580"));

// A listening port whose queue is full, so the kernel drops every further connection request: a host
// that is switched off, or behind a firewall that drops. Nothing ever answers.
class BlackHole {
public:
    BlackHole();
    ~BlackHole();
    BlackHole(const BlackHole &) = delete;
    BlackHole &operator=(const BlackHole &) = delete;
    quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    int m_fillers[4] = {-1, -1, -1, -1};
    quint16 m_port = 0;
};
