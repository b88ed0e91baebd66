/*
 * Plays the far end of a TCP line on loopback. ScriptedServer accepts clients and, depending on
 * its behaviour, closes them, leaves their bytes unread, or hands what arrives to a script and
 * writes back the result. rfc2217Script() makes such a script, with set replies to two byte
 * patterns. BlackHole instead listens without accepting and fills its own queue beforehand, so
 * that a further connection attempt gets no answer.
 */
#include "scriptedserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

ScriptedServer::ScriptedServer(Script script, Behaviour behaviour, quint16 port)
    : m_script(std::move(script)), m_behaviour(behaviour) {
    if (behaviour == Behaviour::Deaf) {
        // A socket's receive buffer is fixed at its creation: set it on the listener, which passes it on.
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int size = 2048;
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        where.sin_port = htons(port);
        ::bind(listener, reinterpret_cast<sockaddr *>(&where), sizeof where);
        ::listen(listener, 8);
        // QTcpServer takes the socket over as it is, so it must be listening already.
        m_server.setSocketDescriptor(listener);
    } else {
        m_server.listen(QHostAddress::LocalHost, port);
    }
    // Read back because a port of 0 lets the system choose; listenAgain() needs the actual number.
    m_port = m_server.serverPort();
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several waiting clients, so the queue is emptied each time.
        while (QTcpSocket *client = m_server.nextPendingConnection()) {
            ++m_connections;
            m_client = client;
            client->setParent(this);
            switch (m_behaviour) {
            case Behaviour::CloseAtOnce:
                client->close();
                break;
            case Behaviour::Deaf:
                // Qt would read on our behalf: nothing may take the bytes out of the kernel.
                client->setReadBufferSize(1);
                break;
            case Behaviour::Answer: {
                // Each connection has its own buffer, kept alive by its handler, so a script
                // starts from nothing on a reconnect, while received runs on across connections.
                auto mine = std::make_shared<QByteArray>();
                connect(client, &QTcpSocket::readyRead, this, [this, client, mine] {
                    const QByteArray chunk = client->readAll();
                    received += chunk;
                    // Marks where the new bytes start: after 10 bytes, a chunk of 4 calls the
                    // script with 14 bytes and newFrom 10.
                    const qsizetype newFrom = mine->size();
                    *mine += chunk;
                    if (m_script)
                        client->write(m_script(*mine, newFrom));
                });
                break;
            }
            }
        }
    });
}

ScriptedServer::~ScriptedServer() {
    if (m_client)
        m_client->abort();
}

QString ScriptedServer::address(const char *scheme) const {
    return QStringLiteral("%1://127.0.0.1:%2").arg(QLatin1String(scheme)).arg(port());
}

void ScriptedServer::dropClient() {
    if (m_client)
        m_client->close();
}

bool ScriptedServer::listenAgain() {
    // listen() fails on a server that is still listening, so m_server has to be closed before this
    // call.
    return m_server.listen(QHostAddress::LocalHost, m_port);
}

ScriptedServer::Script rfc2217Script(const QByteArray &baudReply) {
    return [baudReply](const QByteArray &received, qsizetype newFrom) {
        // Each answer once, when what it answers has come whole.
        const auto cameNow = [&](const QByteArray &what) {
            // If fffb and 2c come in separate chunks, the second call answers: the whole holds the
            // pattern, the first 2 bytes do not. Later calls find it in the old part and stay
            // silent.
            return received.contains(what) && !received.left(newFrom).contains(what);
        };
        QByteArray reply;
        if (cameNow(QByteArray::fromHex("fffb2c")))
            reply += QByteArray::fromHex("fffb03 fffd03 fffb01 fffe01 fffd00 fffb00 fffd2c");
        if (cameNow(QByteArray::fromHex("fffa2c0501fff0")))
            reply += QByteArray::fromHex("fffa2c65") + baudReply +
                     QByteArray::fromHex("fff0 fffa2c6608fff0 fffa2c6701fff0 fffa2c6801fff0 fffa2c6901fff0");
        return reply;
    };
}

BlackHole::BlackHole() {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0 ||
        ::listen(m_listener, 0) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&where), &length) != 0)
        return;
    // getsockname() has put the port the kernel chose into where, and the fillers connect to that
    // same address.
    m_port = ntohs(where.sin_port);
    // Never accepted: once the queue holds what it can, the kernel drops new requests without a word.
    for (int &filler : m_fillers) {
        // Non-blocking, since connect() on a full queue would otherwise hold up the constructor.
        filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(filler, reinterpret_cast<sockaddr *>(&where), sizeof where);
    }
    ::usleep(200000);
}

BlackHole::~BlackHole() {
    for (const int filler : m_fillers) {
        if (filler >= 0)
            ::close(filler);
    }
    if (m_listener >= 0)
        ::close(m_listener);
}
