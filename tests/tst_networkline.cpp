// The network line and the serial control on it: against a real ser2net bridging to a pseudo-terminal,
// and against misbehaving servers in this process. Nothing here may block: every open returns at once.

#include "comportexists.h"
#include "failure.h"
#include "linechecks.h"
#include "linefactory.h"
#include "mscomm.h"
#include "networkendpoints.h"
#include "networkline.h"
#include "ptypair.h"
#include "schedclock.h"
#include "scriptedserver.h"
#include "ser2netfixture.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using Reason = SerialLine::OpenError::Reason;

namespace {

QByteArray everyByte() {
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    return all + QByteArray(5, '\xff');
}

// What the server set the instrument's end to: speed and stop bits (a pty forces 8 data bits and no
// parity whatever is asked).
struct PtySettings {
    int speed = 0;
    int stopBits = 0;
    bool flowControl = false;
};

PtySettings ptySettings(const PtyPair &pty) {
    termios tio{};
    ::tcgetattr(pty.slaveFd(), &tio);
    PtySettings got;
    switch (::cfgetospeed(&tio)) {
    case B9600:
        got.speed = 9600;
        break;
    case B115200:
        got.speed = 115200;
        break;
    case B38400:
        got.speed = 38400;
        break;
    default:
        got.speed = -1;
    }
    got.stopBits = (tio.c_cflag & CSTOPB) ? 2 : 1;
    got.flowControl = (tio.c_cflag & CRTSCTS) || (tio.c_iflag & (IXON | IXOFF));
    return got;
}

// A line with the waits of a test: quick to fail, the same paths.
std::unique_ptr<NetworkLine> quickLine() {
    auto line = std::make_unique<NetworkLine>();
    line->setTimeouts(1000, 500, 2000);
    return line;
}

// Opens and waits for the outcome; open() itself must come back at once.
bool openLine(NetworkLine &line, const QString &address, int waitMs = 6000) {
    QSignalSpy finished(&line, &SerialLine::openFinished);
    // open() returns at once, the connection comes later: its own time, less any wait for a processor.
    bool started = false;
    const qint64 callMs =
        SchedClock::ownMsOf([&] { started = line.open(LineAddress::parse(address), LineSettings{}); });
    if (callMs > 50) {
        qWarning("open() took %lld ms", callMs);
        return false;
    }
    if (!started)
        return false;
    if (!QTest::qWaitFor([&] { return finished.size() > 0; }, waitMs))
        return false;
    return line.isOpen();
}

QByteArray readFromLine(SerialLine &line, qsizetype expected, int ms = 3000) {
    QByteArray got;
    // The caller compares what came; a short read shows there.
    (void)QTest::qWaitFor(
        [&] {
            got += line.read(1 << 20);
            return got.size() >= expected;
        },
        ms);
    return got;
}

} // namespace

class TestNetworkLine : public QObject {
    Q_OBJECT

private slots:
    void parsesAddresses_data();
    void parsesAddresses();
    void scanOffersWithoutConnecting();
    void setsTheLineThroughSer2net_data();
    void setsTheLineThroughSer2net();
    void failsToOpenWithTheReason_data();
    void failsToOpenWithTheReason();
    void portInUseAtTheServer_data();
    void portInUseAtTheServer();
    void failsWhenTheServerGoes();
    void countsTheCallersBytesNotTheEscapedOnes();
    void telnetChatterDuringTheStream();
    void controlOpensWithoutWaiting();
    void serverThatStopsReadingIsAStall();
    void retrySendsWhatNeverLeftFirst();
    void namesOfOneEndpointReachIt();
    void serverThatBouncesRefusalsIsAnsweredOnce();
    void floodOfOptionsWhileNotReadingStaysBounded();
    void slowNameLookupIsBounded();
};

void TestNetworkLine::parsesAddresses_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("described");

    const int tcp = int(LineAddress::Kind::Tcp);
    const int rfc = int(LineAddress::Kind::Rfc2217);
    const int bad = int(LineAddress::Kind::Unsupported);
    QTest::newRow("raw, a name") << "tcp://lab-ds1:4001" << tcp << "lab-ds1:4001"
                                 << "tcp lab-ds1:4001";
    QTest::newRow("rfc2217, an address, blanks") << " rfc2217://192.0.2.7:7000 " << rfc << "192.0.2.7:7000"
                                                 << "rfc2217 192.0.2.7:7000";
    QTest::newRow("IPv6 in brackets") << "rfc2217://[2001:db8::7]:4001" << rfc << "[2001:db8::7]:4001"
                                      << "rfc2217 [2001:db8::7]:4001";
    QTest::newRow("scheme in capitals") << "RFC2217://lab:4001" << rfc << "lab:4001"
                                        << "rfc2217 lab:4001";
    QTest::newRow("no port") << "tcp://lab" << bad << ""
                             << "";
    QTest::newRow("port 0") << "tcp://lab:0" << bad << ""
                            << "";
    QTest::newRow("port too big") << "tcp://lab:70000" << bad << ""
                                  << "";
    QTest::newRow("no host") << "rfc2217://:4001" << bad << ""
                             << "";
    QTest::newRow("a path after it") << "tcp://lab:4001/dev/ttyS0" << bad << ""
                                     << "";
    QTest::newRow("a user") << "tcp://me@lab:4001" << bad << ""
                            << "";
    QTest::newRow("another scheme") << "socket://lab:4001" << bad << ""
                                    << "";
    QTest::newRow("a device") << "/dev/ttyUSB0" << int(LineAddress::Kind::Device) << ""
                              << "";
}

void TestNetworkLine::parsesAddresses() {
    QFETCH(QString, text);
    QFETCH(int, kind);
    QFETCH(QString, server);
    QFETCH(QString, described);

    const LineAddress address = LineAddress::parse(text);
    QCOMPARE(int(address.kind), kind);
    QCOMPARE(address.isNetwork(), !server.isEmpty());
    if (address.isNetwork()) {
        QCOMPARE(address.server(), server);
        QCOMPARE(address.describe(), described);
    }
    // A network address is offered as mapped, without connecting; one written wrong never is.
    QCOMPARE(LineFactory::canOpen(address), address.isNetwork());
    QCOMPARE(bool(LineFactory::create(address)),
             address.isNetwork() || kind == int(LineAddress::Kind::Device));
}

// The port scan lists a mapped network port without connecting: a server would open and set up its
// serial port at every look. Nor does it wait for an address nothing answers at.
void TestNetworkLine::scanOffersWithoutConnecting() {
    ScriptedServer server;
    BlackHole hole;
    PortMapGuard map(
        QStringLiteral("7=%1,8=tcp://127.0.0.1:%2,9=rfc2217://lab").arg(server.address()).arg(hole.port()));
    const qint64 scanMs = SchedClock::ownMsOf([] {
        QVERIFY(ComPortExists(7));
        QVERIFY(ComPortExists(8));
        QVERIFY(!ComPortExists(9));
    });
    QVERIFY2(scanMs < 50, qPrintable(QString::number(scanMs)));
    QTest::qWait(200);
    QCOMPARE(server.connections(), 0);
}

void TestNetworkLine::setsTheLineThroughSer2net_data() {
    QTest::addColumn<bool>("rfc2217");
    QTest::addColumn<QString>("connectorDefault");
    // Only the program's requests can turn 115200 baud with two stop bits into 9600 8N1.
    QTest::newRow("rfc2217") << true << "115200n82";
    QTest::newRow("raw") << false << "9600n81";
}

void TestNetworkLine::setsTheLineThroughSer2net() {
    QFETCH(bool, rfc2217);
    QFETCH(QString, connectorDefault);
    if (Ser2netFixture::program().isEmpty())
        QSKIP("ser2net is not installed (scripts/setup installs it)");

    PtyPair device;
    QVERIFY(device.isValid());
    Ser2netFixture server;
    server.add(rfc2217 ? Ser2netFixture::Mode::Rfc2217 : Ser2netFixture::Mode::Raw, device.slavePath(),
               connectorDefault);
    QVERIFY2(server.start(), qPrintable(server.output()));
    NetworkLine line;
    QVERIFY(openLine(line, server.address()));

    // ser2net puts the device's old settings back when the client leaves: look while connected.
    const PtySettings set = ptySettings(device);
    QCOMPARE(set.speed, 9600);
    QCOMPARE(set.stopBits, 1);
    QVERIFY(!set.flowControl);

    // Every byte value both ways, 0xFF and what looks like Telnet included.
    const QByteArray all = everyByte();
    line.write(all);
    QCOMPARE(device.readExactly(all.size(), 3000).toHex(' '), all.toHex(' '));
    const QByteArray fromDevice = all + QByteArray::fromHex("fffb2c fffa2c6500fff0");
    device.write(fromDevice);
    QCOMPARE(readFromLine(line, fromDevice.size()).toHex(' '), fromDevice.toHex(' '));
}

void TestNetworkLine::failsToOpenWithTheReason_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("reason");
    QTest::addColumn<QString>("detail");

    QTest::newRow("nothing listens") << "refused" << int(Reason::Refused) << "";
    QTest::newRow("never answers the connection") << "black hole" << int(Reason::NoAnswer) << "1 second";
    QTest::newRow("never answers the request")
        << "silent" << int(Reason::SettingsNotConfirmed)
        << "did not answer the request for serial port control (RFC 2217) within 0.5 seconds";
    QTest::newRow("refuses serial port control")
        << "no com port" << int(Reason::SettingsRefused) << "does not offer serial port control";
    QTest::newRow("keeps its baud rate")
        << "wrong baud" << int(Reason::SettingsRefused) << "set the baud rate to 115200 instead of 9600";
    QTest::newRow("closes at once") << "closes" << int(Reason::ServerClosed) << "";
    QTest::newRow("no descriptor left for the socket")
        << "no descriptors" << int(Reason::OutOfDescriptors) << "Too many open files";
}

void TestNetworkLine::failsToOpenWithTheReason() {
    QFETCH(QString, kind);
    QFETCH(int, reason);
    QFETCH(QString, detail);

    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<BlackHole> hole;
    quint16 port = 0;
    const bool noDescriptors = kind == QLatin1String("no descriptors");
    if (noDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("the sanitizers need descriptors of their own");
#endif
    }
    if (kind == QLatin1String("refused") || noDescriptors) {
        port = Ser2netFixture::freePort();
    } else if (kind == QLatin1String("black hole")) {
        hole = std::make_unique<BlackHole>();
        port = hole->port();
    } else {
        ScriptedServer::Script script;
        if (kind == QLatin1String("wrong baud"))
            script = rfc2217Script(QByteArray::fromHex("0001c200"));
        else if (kind == QLatin1String("no com port"))
            script = [](const QByteArray &received, qsizetype newFrom) {
                return newFrom == 0 && !received.isEmpty() ? QByteArray::fromHex("fffe2c") : QByteArray();
            };
        server = std::make_unique<ScriptedServer>(script, kind == QLatin1String("closes")
                                                              ? ScriptedServer::Behaviour::CloseAtOnce
                                                              : ScriptedServer::Behaviour::Answer);
        port = server->port();
    }
    QVERIFY(port != 0);

    const std::unique_ptr<NetworkLine> line = quickLine();
    QSignalSpy finished(line.get(), &SerialLine::openFinished);
    // Every descriptor below the soft limit in use: the lowest free one is the limit.
    rlimit limit{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (noDescriptors) {
        const int lowestFree = ::dup(0);
        QVERIFY(lowestFree >= 0);
        ::close(lowestFree);
        const rlimit none{rlim_t(lowestFree), limit.rlim_max};
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &none), 0);
    }
    bool started = false;
    const qint64 openMs = SchedClock::ownMsOf([&] {
        started = line->open(LineAddress::parse(QStringLiteral("rfc2217://127.0.0.1:%1").arg(port)),
                             LineSettings{});
    });
    ::setrlimit(RLIMIT_NOFILE, &limit);
    QVERIFY2(openMs < 50, qPrintable(QStringLiteral("open() took %1 ms").arg(openMs)));
    // With no socket to be had it fails inside the call, as a numeric address that refuses at once may.
    if (noDescriptors) {
        QVERIFY(!started);
    } else {
        QVERIFY(started);
        QVERIFY(line->isOpening());
        QVERIFY(QTest::qWaitFor([&] { return finished.size() > 0; }, 5000));
        QCOMPARE(finished.size(), 1);
    }
    QCOMPARE(int(line->openError().reason), reason);
    QVERIFY2(line->openError().text.contains(detail), qPrintable(line->openError().text));
    QVERIFY(!line->isOpen() && !line->isOpening());
}

void TestNetworkLine::portInUseAtTheServer_data() {
    QTest::addColumn<bool>("rfc2217");
    QTest::newRow("rfc2217") << true;
    QTest::newRow("raw") << false;
}

// ser2net serves one client a port: the next is told so and closed, which a raw server does only once it
// has accepted. Either way the open fails with the server's own words, and the first client goes on.
void TestNetworkLine::portInUseAtTheServer() {
    QFETCH(bool, rfc2217);
    if (Ser2netFixture::program().isEmpty())
        QSKIP("ser2net is not installed (scripts/setup installs it)");

    PtyPair device;
    QVERIFY(device.isValid());
    Ser2netFixture server;
    server.add(rfc2217 ? Ser2netFixture::Mode::Rfc2217 : Ser2netFixture::Mode::Raw, device.slavePath());
    QVERIFY2(server.start(), qPrintable(server.output()));
    NetworkLine first;
    QVERIFY(openLine(first, server.address()));
    NetworkLine second;
    QVERIFY(!openLine(second, server.address()));
    QCOMPARE(second.openError().reason, Reason::ServerClosed);
    QCOMPARE(second.openError().text, QStringLiteral("Port already in use"));

    first.write("still mine");
    QCOMPARE(device.readExactly(10, 3000), QByteArray("still mine"));
}

void TestNetworkLine::failsWhenTheServerGoes() {
    ScriptedServer server(rfc2217Script());
    NetworkLine line;
    QVERIFY(openLine(line, server.address()));
    QSignalSpy failed(&line, &SerialLine::failed);
    server.dropClient();
    QVERIFY(QTest::qWaitFor([&] { return failed.size() > 0; }, 3000));
    QCOMPARE(line.failureText(), QStringLiteral("the server closed the connection"));
    // Writing to the failed line neither crashes nor reports twice; closing clears it.
    line.write("more");
    QTest::qWait(50);
    QCOMPARE(failed.size(), 1);
    line.close();
    QVERIFY(!line.isOpen());
}

void TestNetworkLine::countsTheCallersBytesNotTheEscapedOnes() {
    ScriptedServer server(rfc2217Script());
    NetworkLine line;
    QVERIFY(openLine(line, server.address()));
    const qsizetype negotiation = server.received.size();
    qint64 reported = 0;
    connect(&line, &SerialLine::bytesWritten, this, [&](qint64 count) { reported += count; });
    const QByteArray payload = QByteArray(3000, '\xff') + "end";
    line.write(payload);
    QCOMPARE(line.bytesToWrite(), payload.size());
    QVERIFY(QTest::qWaitFor([&] { return line.bytesToWrite() == 0; }, 3000));
    QCOMPARE(reported, payload.size());
    QVERIFY(QTest::qWaitFor([&] { return server.received.size() - negotiation >= 6003; }, 3000));
    QCOMPARE(server.received.mid(negotiation), QByteArray(6000, '\xff') + "end");
}

// A server that keeps sending Telnet commands while the data goes out (notices, options we refuse) gets
// its answers between our chunks, and every byte of data all the same, without waiting for more.
void TestNetworkLine::telnetChatterDuringTheStream() {
    const ScriptedServer::Script negotiate = rfc2217Script();
    ScriptedServer server([negotiate](const QByteArray &received, qsizetype newFrom) {
        const QByteArray reply = negotiate(received, newFrom);
        const bool ready = received.left(newFrom).contains(QByteArray::fromHex("fffa2c0501fff0"));
        return ready ? reply + QByteArray::fromHex("fffd18 fffa2c6b00fff0") : reply;
    });
    NetworkLine line;
    QVERIFY(openLine(line, server.address()));
    line.write(QByteArray(20000, 'x'));
    QVERIFY2(QTest::qWaitFor([&] { return server.received.count('x') == 20000; }, 3000),
             qPrintable(QString::number(server.received.count('x'))));
    QVERIFY(server.received.contains(QByteArray::fromHex("fffc18")));
    QVERIFY(QTest::qWaitFor([&] { return line.bytesToWrite() == 0; }, 1000));
}

// PortOpen = True on a network port returns at once; the control says it is opening, and when the open
// finishes it is open, or throws why not with the number the boxes show.
void TestNetworkLine::controlOpensWithoutWaiting() {
    ScriptedServer server(rfc2217Script());
    MSComm comm(quickLine());
    comm.setPort(Port::at(server.address()));
    QSignalSpy finished(&comm, &MSComm::OpenFinished);
    const qint64 openMs = SchedClock::ownMsOf([&] { comm.setPortOpen(true); });
    QVERIFY2(openMs < 50, qPrintable(QString::number(openMs)));
    QVERIFY(comm.portOpening());
    QVERIFY(!comm.PortOpen());
    // The port cannot be changed or opened twice meanwhile.
    QCOMPARE(failureOf([&] { comm.setPortOpen(true); })->number(), int(Failure::PortAlreadyOpen));
    QVERIFY(QTest::qWaitFor([&] { return finished.size() == 1; }, 3000));
    QVERIFY(comm.PortOpen());
    QVERIFY(!failureOf([&] { comm.throwIfOpenFailed(); }));
    comm.setOutput(QStringLiteral("ok"));
    QVERIFY(QTest::qWaitFor([&] { return server.received.endsWith("ok"); }, 3000));
    comm.setPortOpen(false);

    // A server that never answers the request: PortOpen stays False, and the failure comes once.
    ScriptedServer silent;
    comm.setPort(Port::com(7));
    {
        PortMapGuard map(QStringLiteral("7=") + silent.address());
        comm.setPortOpen(true);
        QVERIFY(comm.portOpening());
        QVERIFY(QTest::qWaitFor([&] { return finished.size() == 2; }, 3000));
    }
    QVERIFY(!comm.PortOpen());
    QVERIFY(!comm.portOpening());
    const std::optional<Failure> failure = failureOf([&] { comm.throwIfOpenFailed(); });
    QVERIFY(failure);
    QCOMPARE(failure->number(), int(Failure::SettingsNotConfirmed));
    QVERIFY2(
        failure->description().startsWith(QStringLiteral("The device server at 127.0.0.1:%1 for COM7 did "
                                                         "not confirm")
                                              .arg(silent.port())),
        qPrintable(failure->description()));
    QVERIFY(!failureOf([&] { comm.throwIfOpenFailed(); }));

    // Closing while it opens gives it up: no signal, nothing open.
    comm.setPort(Port::at(silent.address()));
    comm.setPortOpen(true);
    comm.setPortOpen(false);
    QVERIFY(!comm.portOpening());
    QTest::qWait(700);
    QCOMPARE(finished.size(), 2);
    QVERIFY(!comm.PortOpen());
}

// A server that accepts and stops reading: once its buffers are full it acknowledges nothing, the kernel's
// queue grows, and the control calls the line stalled (8021) as it does a serial line that takes nothing.
void TestNetworkLine::serverThatStopsReadingIsAStall() {
    ScriptedServer deaf({}, ScriptedServer::Behaviour::Deaf);
    MSComm comm(quickLine());
    // A fast line fills the server's buffers in a moment; the stall clock runs one second.
    comm.setSettings(QStringLiteral("115200,N,8,1"));
    comm.setWriteTimeout(1000);
    comm.setPort(Port::at(deaf.address("tcp")));
    comm.setPortOpen(true);
    QVERIFY(QTest::qWaitFor([&] { return comm.PortOpen(); }, 3000));
    QElapsedTimer clock;
    clock.start();
    const std::optional<Failure> failure = streamThrough(comm, QByteArray(1 << 20, 'x'), 20000);
    QVERIFY(failure);
    QCOMPARE(failure->number(), int(Failure::WriteTimeout));
    QVERIFY2(
        failure->description().startsWith(
            QStringLiteral("The device server at 127.0.0.1:%1 took no data for 1 second.").arg(deaf.port())),
        qPrintable(failure->description()));
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
}

// The server goes away mid-stream. What was handed to the line after it had closed never left this
// computer: after Retry has connected again, it goes out first, then the character whose Output failed,
// so the server gets the whole stream once.
void TestNetworkLine::retrySendsWhatNeverLeftFirst() {
    ScriptedServer server;
    MSComm comm(quickLine());
    comm.setPort(Port::at(server.address("tcp")));
    comm.setPortOpen(true);
    QVERIFY(QTest::qWaitFor([&] { return comm.PortOpen(); }, 3000));
    comm.setOutput(QStringLiteral("first "));
    QVERIFY(QTest::qWaitFor([&] { return server.received == "first "; }, 3000));

    // The server closes; before the event loop has seen it, the program hands on more.
    server.dropClient();
    server.stopListening();
    QThread::msleep(50);
    comm.setOutput(QStringLiteral("second "));
    QSignalSpy lineFailed(&comm, &MSComm::LineFailed);
    QVERIFY(QTest::qWaitFor([&] { return lineFailed.size() == 1; }, 3000));
    const std::optional<Failure> lost = failureOf([&] { comm.setOutput(QStringLiteral("third")); });
    QVERIFY(lost);
    QCOMPARE(lost->number(), int(Failure::DeviceError));
    QVERIFY2(lost->description().contains(QLatin1String("was lost: the server closed the connection.")),
             qPrintable(lost->description()));

    // Retry while nothing listens: it connects without waiting on the call stack, is refused, and the
    // line stays failed.
    QSignalSpy opened(&comm, &MSComm::OpenFinished);
    QVERIFY(!failureOf([&] { comm.recoverLine(); }));
    QVERIFY(comm.portOpening());
    QVERIFY(comm.lineInTrouble());
    QVERIFY(QTest::qWaitFor([&] { return opened.size() == 1; }, 3000));
    const std::optional<Failure> refused = failureOf([&] { comm.throwIfOpenFailed(); });
    QVERIFY(refused);
    QCOMPARE(refused->number(), int(Failure::ConnectionRefused));
    QVERIFY(comm.lineFailed());
    QVERIFY(comm.PortOpen());

    // The server is back: the next Retry connects again.
    QVERIFY(server.listenAgain());
    comm.recoverLine();
    QVERIFY(comm.portOpening());
    QVERIFY(QTest::qWaitFor([&] { return opened.size() == 2; }, 3000));
    QVERIFY(!failureOf([&] { comm.throwIfOpenFailed(); }));
    QVERIFY(!comm.lineFailed());
    comm.setOutput(QStringLiteral("third"));
    QVERIFY2(QTest::qWaitFor([&] { return server.received.size() >= 18; }, 3000),
             server.received.constData());
    QTest::qWait(100);
    QCOMPARE(server.received, QByteArray("first second third"));
    QCOMPARE(server.connections(), 2);
}

// A server that answers each refusal with the same request again, for the whole upload: it gets its
// refusals once, and the exchange stops there instead of keeping both sides busy.
void TestNetworkLine::serverThatBouncesRefusalsIsAnsweredOnce() {
    const ScriptedServer::Script negotiate = rfc2217Script();
    ScriptedServer server([negotiate](const QByteArray &received, qsizetype newFrom) {
        QByteArray reply = negotiate(received, newFrom);
        // Each DONT or WONT that came now, bounced back as WILL or DO.
        for (qsizetype i = std::max<qsizetype>(0, newFrom - 2); i + 2 < received.size(); ++i) {
            if (uchar(received[i]) != 0xff || i + 2 < newFrom)
                continue;
            const uchar verb = uchar(received[i + 1]);
            if (verb == 0xfe || verb == 0xfc)
                reply += QByteArray::fromHex(verb == 0xfe ? "fffb" : "fffd") + received[i + 2];
        }
        return reply;
    });
    NetworkLine line;
    QVERIFY(openLine(line, server.address()));
    QTest::qWait(500);
    const QByteArray received = server.received;
    // The greeting's three refusals, once each.
    QCOMPARE(received.count(QByteArray::fromHex("fffe03")), 1);
    QCOMPARE(received.count(QByteArray::fromHex("fffc03")), 1);
    QCOMPARE(received.count(QByteArray::fromHex("fffe01")), 1);
    QVERIFY2(received.size() < 200, qPrintable(QString::number(received.size())));
    line.write("data");
    QVERIFY(QTest::qWaitFor([&] { return server.received.endsWith("data"); }, 3000));
}

// VmRSS of this process, in kB.
static qint64 residentKb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// A server that floods 16 MB of option requests and reads nothing meanwhile: the answers waiting for it
// stay bounded (they used to grow with the flood, as much again: beyond what the kernel buffers, some
// 6 MB, they stayed in this process), and the server gets them and the data once it reads again.
void TestNetworkLine::floodOfOptionsWhileNotReadingStaysBounded() {
    if (residentKb() < 0)
        QSKIP("no /proc/self/status here");
    // The server on a thread of its own, on plain sockets with blocking writes of one small buffer: its
    // memory does not grow with the flood, and nothing reads on its behalf.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr *>(&where), &length) == 0);
    constexpr qint64 Flood = 16 * 1024 * 1024;
    std::atomic<qint64> sent{0};
    std::atomic<int> client{-1};
    std::thread server([listener, &sent, &client] {
        const int fd = ::accept(listener, nullptr, nullptr);
        client = fd;
        const QByteArray greeting = QByteArray::fromHex(
            "fffb03 fffd03 fffb01 fffe01 fffd00 fffb00 fffd2c fffa2c6500002580fff0 fffa2c6608fff0 "
            "fffa2c6701fff0 fffa2c6801fff0 fffa2c6901fff0");
        QByteArray flood;
        for (int i = 0; flood.size() < 60000; ++i)
            flood += TelnetCodec::negotiation(i % 2 ? Telnet::Do : Telnet::Will, quint8(i % 251 + 5));
        const auto writeAll = [&](const QByteArray &bytes) {
            for (qsizetype done = 0; done < bytes.size();) {
                const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
                if (n <= 0)
                    return false;
                done += n;
                sent += n;
            }
            return true;
        };
        if (fd < 0 || !writeAll(greeting))
            return;
        while (sent < Flood && writeAll(flood)) {
        }
    });
    NetworkLine line;
    line.setTimeouts(3000, 3000, 0);
    QSignalSpy finished(&line, &SerialLine::openFinished);
    QVERIFY(line.open(LineAddress::parse(QStringLiteral("rfc2217://127.0.0.1:%1").arg(ntohs(where.sin_port))),
                      LineSettings{}));
    QVERIFY(QTest::qWaitFor([&] { return finished.size() == 1; }, 5000));
    QVERIFY(line.isOpen());
    const qint64 before = residentKb();
    const bool flooded = QTest::qWaitFor([&] { return sent >= Flood; }, 60000);
    QTest::qWait(100);
    const qint64 grown = residentKb() - before;
    if (!flooded)
        ::shutdown(client, SHUT_RDWR);
    server.join();
    ::close(listener);
    QVERIFY2(flooded, qPrintable(QString::number(sent.load())));
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory aside for a while: the process grows with what it allocated.
    QVERIFY2(grown < 4 * 1024, qPrintable(QStringLiteral("%1 kB more").arg(grown)));
#else
    Q_UNUSED(grown);
#endif
    // The server reads again: it gets its answers, then the data. However long the flood, the answers
    // are a few per option: none was waiting in a queue that grew with it.
    line.write("data");
    QByteArray got;
    QVERIFY(QTest::qWaitFor(
        [&] {
            char buffer[65536];
            const ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                got.append(buffer, n);
            return got.endsWith("data");
        },
        5000));
    QVERIFY2(got.size() < 4096, qPrintable(QString::number(got.size())));
    ::close(client);
}

// Generated spellings of one device server's port, with the scheme in any case, the port with leading
// zeros, blanks around, the host as a name or an address in any form the system takes: all reach one
// endpoint; another port number, or another address, is another endpoint.
void TestNetworkLine::namesOfOneEndpointReachIt() {
    const QStringList hosts{"127.0.0.1", "127.1", "localhost", "LocalHost", "LOCALHOST", "127.000.000.001"};
    const QStringList schemes{"tcp", "TCP", "Tcp", "rfc2217", "RFC2217"};
    QRandomGenerator random(4421);
    for (int round = 0; round < 200; ++round) {
        const auto spelling = [&](int port) {
            return QStringLiteral("%1%2://%3:%4%5")
                .arg(QString(random.bounded(3), QLatin1Char(' ')), schemes[random.bounded(schemes.size())],
                     hosts[random.bounded(hosts.size())],
                     QString(random.bounded(3), QLatin1Char('0')) + QString::number(port),
                     QString(random.bounded(2), QLatin1Char(' ')));
        };
        const QString a = spelling(4421);
        const QString b = spelling(4421);
        const QString c = spelling(4422);
        const QList<LineAddress> addresses{LineAddress::parse(a), LineAddress::parse(b),
                                           LineAddress::parse(c),
                                           LineAddress::parse(QStringLiteral("tcp://127.0.0.2:4421"))};
        for (const LineAddress &address : addresses)
            QVERIFY2(address.isNetwork(), qPrintable(address.text));
        const QList<QStringList> reached = NetworkEndpoints::reached(addresses, 5000);
        const auto meet = [&](int i, int j) {
            return std::any_of(reached[i].cbegin(), reached[i].cend(),
                               [&](const QString &e) { return reached[j].contains(e); });
        };
        QVERIFY2(meet(0, 1), qPrintable(a + QStringLiteral(" | ") + b));
        QVERIFY2(!meet(0, 2) && !meet(1, 2), qPrintable(a + QStringLiteral(" | ") + c));
        QVERIFY2(!meet(0, 3) && !meet(2, 3), qPrintable(a));
    }
    // A name nobody knows stands for itself, without case.
    const QList<QStringList> unknown =
        NetworkEndpoints::reached({LineAddress::parse(QStringLiteral("tcp://Lab-DS1.invalid:4001")),
                                   LineAddress::parse(QStringLiteral("rfc2217://lab-ds1.INVALID:4001"))},
                                  5000, [](const QString &) { return QStringList(); });
    QCOMPARE(unknown.value(0), QStringList{QStringLiteral("lab-ds1.invalid:4001")});
    QCOMPARE(unknown.value(1), unknown.value(0));
}

// A name server that does not answer holds up nothing beyond the bound: the names are looked up at once,
// and one not found in time stands for itself.
void TestNetworkLine::slowNameLookupIsBounded() {
    const QList<LineAddress> addresses{LineAddress::parse(QStringLiteral("tcp://slow-a:1")),
                                       LineAddress::parse(QStringLiteral("tcp://slow-b:1")),
                                       LineAddress::parse(QStringLiteral("tcp://quick:1"))};
    QElapsedTimer clock;
    clock.start();
    const QList<QStringList> reached = NetworkEndpoints::reached(addresses, 300, [](const QString &host) {
        if (host.startsWith(QLatin1String("slow")))
            QThread::sleep(3);
        return QStringList{QStringLiteral("192.0.2.1")};
    });
    const qint64 ms = clock.elapsed();
    // Both slow lookups ran at once, and the wait ended at its bound, a busy machine's scheduling aside.
    QVERIFY2(ms >= 300 && ms < 2000, qPrintable(QString::number(ms)));
    QCOMPARE(reached.value(0), QStringList{QStringLiteral("slow-a:1")});
    QCOMPARE(reached.value(1), QStringList{QStringLiteral("slow-b:1")});
    QCOMPARE(reached.value(2), QStringList{QStringLiteral("192.0.2.1:1")});
}

QTEST_GUILESS_MAIN(TestNetworkLine)
#include "tst_networkline.moc"
