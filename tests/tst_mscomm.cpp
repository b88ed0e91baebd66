#include "linechecks.h"
#include "mscomm.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <sys/resource.h>
#include <termios.h>
#include <thread>

namespace {

QString latin1Text(const QByteArray &bytes) {
    return QString::fromLatin1(bytes);
}

QByteArray allByteValues() {
    QByteArray bytes;
    for (int b = 0; b < 256; ++b)
        bytes.append(char(b));
    return bytes;
}

QByteArray pattern(int size) {
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes.append(char((i * 7 + 3) % 256));
    return bytes;
}

void openLine(MSComm &comm, int port = 1) {
    comm.setCommPort(qint16(port));
    comm.setSettings(QStringLiteral("9600,N,8,1"));
    comm.setHandshaking(0);
    comm.setInputLen(1);
    comm.setPortOpen(true);
}

// A UART whose transmit buffer holds `held` characters until `drainAfterMs` (never when negative).
class UartComm : public MSComm {
public:
    int held = 0;
    int drainAfterMs = -1;
    QElapsedTimer clock;

protected:
    int driverQueue() const override {
        return drainAfterMs >= 0 && clock.elapsed() >= drainAfterMs ? 0 : held;
    }
};

} // namespace

class TestMSComm : public QObject {
    Q_OBJECT

private slots:
    void outputSendsEachCharacterAsOneByteInOrder_data();
    void outputSendsEachCharacterAsOneByteInOrder();
    void outputOnClosedPortFails();
    void stalledLineTimesOutWithBoundedQueue();
    void driverHeldCharactersCountAgainstTheQueue_data();
    void driverHeldCharactersCountAgainstTheQueue();
    void peerClosingFailsOutput_data();
    void peerClosingFailsOutput();
    void deadLineDoesNotSpinTheEventLoop();
    void outputKeepsGoingWhileInstrumentTalks();
    void openFailures_data();
    void openFailures();
    void secondOpenIsRefused_data();
    void secondOpenIsRefused();
    void closeReleasesThePort();
    void settingsInForceOnTheLine_data();
    void settingsInForceOnTheLine();
    void malformedSettingsRefused_data();
    void malformedSettingsRefused();
    void onCommOncePerCharacter_data();
    void onCommOncePerCharacter();
};

void TestMSComm::outputSendsEachCharacterAsOneByteInOrder_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("oneCallPerCharacter");

    QTest::newRow("text") << QByteArray(":10010000214601360121470136007EFE09D21901") << false;
    QTest::newRow("all byte values, Latin-1") << allByteValues() << false;
    QTest::newRow("all byte values, one call each") << allByteValues() << true;
    QTest::newRow("NUL alone") << QByteArray(1, '\0') << false;
    QTest::newRow("longer than the output queue") << pattern(5000) << false;
}

void TestMSComm::outputSendsEachCharacterAsOneByteInOrder() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, oneCallPerCharacter);

    MappedPty line;
    MSComm comm;
    openLine(comm);

    if (oneCallPerCharacter) {
        for (const char byte : bytes)
            comm.setOutput(latin1Text(QByteArray(1, byte)));
    } else {
        comm.setOutput(latin1Text(bytes));
    }
    QVERIFY(comm.OutBufferCount() <= MSComm::OutBufferSize);

    // No event loop has run: whatever the peer sees, Output handed to the device itself.
    QCOMPARE(line.pty.readExactly(bytes.size(), 3000), bytes);
    QCOMPARE(comm.OutBufferCount(), 0);
    QCOMPARE(line.pty.read(50), QByteArray());
}

void TestMSComm::outputOnClosedPortFails() {
    MappedPty line;
    MSComm comm;
    const auto failure = failureOf([&] { comm.setOutput(QStringLiteral("x")); });
    QVERIFY(failure);
    QCOMPARE(failure->number(), int(Failure::PortNotOpen));
    QCOMPARE(line.pty.read(50), QByteArray());
}

void TestMSComm::stalledLineTimesOutWithBoundedQueue() {
    MappedPty line;
    MSComm comm;
    comm.setWriteTimeout(1000);
    openLine(comm);

    // Nobody reads: the pty fills, then our queue, then Output must give up instead of hanging.
    const QString chunk(256, QLatin1Char('x'));
    qint64 accepted = 0;
    int maxQueued = 0;
    std::optional<Failure> failure;
    qint64 failedAfterMs = -1;
    QElapsedTimer call;
    while (!failure && accepted < 1024 * 1024) {
        call.start();
        failure = failureOf([&] { comm.setOutput(chunk); });
        if (failure)
            failedAfterMs = call.elapsed();
        else
            accepted += chunk.size();
        maxQueued = qMax(maxQueued, comm.OutBufferCount());
    }
    QVERIFY2(failure, "Output never failed on a line that takes nothing");
    QCOMPARE(failure->number(), int(Failure::WriteTimeout));
    QVERIFY2(failedAfterMs >= 1000 && failedAfterMs <= 4000, qPrintable(QString::number(failedAfterMs)));
    QVERIFY2(maxQueued <= MSComm::OutBufferSize, qPrintable(QString::number(maxQueued)));
    QVERIFY(failure->description().contains(QLatin1String("COM1")));

    // A stall is not a dead line: once the peer reads again, the same port carries on in order.
    const QByteArray drained = line.pty.readUntilQuiet(200, 5000);
    // Everything accepted is on the wire except what still waits in our queue.
    QVERIFY(drained.size() >= accepted - MSComm::OutBufferSize);
    comm.setOutput(QStringLiteral("END"));
    const QByteArray all = drained + line.pty.readUntilQuiet(200, 5000);
    QVERIFY(all.endsWith("xEND"));
    QCOMPARE(all.count('x'), all.size() - 3);
    QVERIFY(all.size() >= accepted + 3);
}

void TestMSComm::driverHeldCharactersCountAgainstTheQueue_data() {
    QTest::addColumn<int>("drainAfterMs");
    QTest::addColumn<int>("failure");
    QTest::newRow("driver drains: Output waits for it") << 300 << 0;
    QTest::newRow("driver never drains: Output gives up") << -1 << int(Failure::WriteTimeout);
}

void TestMSComm::driverHeldCharactersCountAgainstTheQueue() {
    QFETCH(int, drainAfterMs);
    QFETCH(int, failure);
    MappedPty line;
    UartComm comm;
    comm.setWriteTimeout(1000);
    openLine(comm);
    comm.held = MSComm::OutBufferSize + 88;
    comm.drainAfterMs = drainAfterMs;
    comm.clock.start();
    QCOMPARE(comm.OutBufferCount(), comm.held);

    QElapsedTimer call;
    call.start();
    const auto raised = failureOf([&] { comm.setOutput(QStringLiteral("x")); });
    const qint64 tookMs = call.elapsed();
    if (failure) {
        QVERIFY(raised);
        QCOMPARE(raised->number(), failure);
        QVERIFY2(tookMs >= 1000 && tookMs < 3000, qPrintable(QString::number(tookMs)));
        QCOMPARE(line.pty.read(50), QByteArray());
    } else {
        QVERIFY(!raised);
        QVERIFY2(tookMs >= drainAfterMs && tookMs < drainAfterMs + 500, qPrintable(QString::number(tookMs)));
        QCOMPARE(line.pty.readExactly(1, 1000), QByteArray("x"));
    }
}

void TestMSComm::peerClosingFailsOutput_data() {
    QTest::addColumn<QString>("when");
    QTest::newRow("line idle, no event loop since") << QStringLiteral("idle");
    QTest::newRow("line idle, event loop ran since") << QStringLiteral("event loop");
    QTest::newRow("while Output waits for room") << QStringLiteral("waiting");
}

void TestMSComm::peerClosingFailsOutput() {
    QFETCH(QString, when);

    MappedPty line;
    MSComm comm;
    openLine(comm);
    comm.setOutput(QStringLiteral("abc"));
    QCOMPARE(line.pty.readExactly(3, 2000), QByteArray("abc"));

    std::thread closer;
    if (when == QLatin1String("waiting")) {
        closer = std::thread([&line] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            line.pty.closeMaster();
        });
    } else {
        line.pty.closeMaster();
        if (when == QLatin1String("event loop"))
            QTest::qWait(50);
    }

    // The default bound (5 s) is far above what the check allows: the failure must come from the
    // device error, not from the stall timeout.
    QElapsedTimer clock;
    clock.start();
    std::optional<Failure> failure;
    const QString chunk(256, QLatin1Char('y'));
    for (int i = 0; i < 1000 && !failure; ++i)
        failure = failureOf([&] { comm.setOutput(chunk); });
    const qint64 elapsed = clock.elapsed();
    if (closer.joinable())
        closer.join();

    QVERIFY2(failure, "Output reported success on a line whose peer is gone");
    QCOMPARE(failure->number(), int(Failure::DeviceError));
    QVERIFY2(elapsed < 3000, qPrintable(QString::number(elapsed)));
    QVERIFY(
        failure->description().contains(QLatin1String("COM1 (") + line.pty.slavePath() + QLatin1Char(')')));

    // The line stays failed until closed; closing is clean and a fresh port works at once.
    const auto again = failureOf([&] { comm.setOutput(QStringLiteral("z")); });
    QVERIFY(again);
    QCOMPARE(again->number(), int(Failure::DeviceError));
    QVERIFY(!failureOf([&] { comm.setPortOpen(false); }));
    QVERIFY(!comm.PortOpen());

    MappedPty fresh;
    openLine(comm);
    comm.setOutput(QStringLiteral("ok"));
    QCOMPARE(fresh.pty.readExactly(2, 2000), QByteArray("ok"));
}

void TestMSComm::deadLineDoesNotSpinTheEventLoop() {
    MappedPty line;
    MSComm comm;
    openLine(comm);
    int events = 0;
    connect(&comm, &MSComm::OnComm, this, [&] { ++events; });
    line.pty.closeMaster();

    // The paced waits of a download run the event loop for seconds; a dead line must not burn them.
    const auto cpuMs = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    };
    const auto cpuBefore = cpuMs();
    QTest::qWait(500);
    const auto cpuUsed = cpuMs() - cpuBefore;
    QVERIFY2(cpuUsed < 150, qPrintable(QStringLiteral("%1 ms of CPU").arg(cpuUsed)));
    QCOMPARE(events, 0);
    QVERIFY(comm.PortOpen());

    const auto failure = failureOf([&] { comm.setOutput(QStringLiteral("x")); });
    QVERIFY(failure);
    QCOMPARE(failure->number(), int(Failure::DeviceError));
    QVERIFY2(failure->description().contains(QLatin1String("disconnected")),
             qPrintable(failure->description()));
}

void TestMSComm::outputKeepsGoingWhileInstrumentTalks() {
    MappedPty line;
    MSComm comm;
    openLine(comm);
    QByteArray received;
    bool inOutput = false;
    bool raisedInsideOutput = false;
    connect(&comm, &MSComm::OnComm, this, [&] {
        raisedInsideOutput |= inOutput;
        received += comm.Input().toLatin1();
    });

    // More than the input buffer arrives while the program streams without running the event loop.
    const QByteArray chatter = pattern(3000);
    line.pty.write(chatter);
    QTest::qSleep(20);

    const QByteArray out = pattern(2000);
    QElapsedTimer clock;
    clock.start();
    inOutput = true;
    const auto failure = failureOf([&] { comm.setOutput(latin1Text(out)); });
    inOutput = false;
    QVERIFY2(!failure, failure ? qPrintable(failure->description()) : "");
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(line.pty.readExactly(out.size(), 2000), out);

    QTRY_COMPARE_WITH_TIMEOUT(received.size(), chatter.size(), 5000);
    QCOMPARE(received, chatter);
    QVERIFY(!raisedInsideOutput);
}

void TestMSComm::openFailures_data() {
    QTest::addColumn<QString>("map");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("number");

    QTest::newRow("number not in the map") << QStringLiteral("1=%pty") << 2 << int(Failure::InvalidPort);
    QTest::newRow("no mapping at all") << QString() << 1 << int(Failure::InvalidPort);
    QTest::newRow("device path missing")
        << QStringLiteral("1=/nonexistent/corvane-tty") << 1 << int(Failure::InvalidPort);
    QTest::newRow("not a terminal") << QStringLiteral("1=/dev/null") << 1 << int(Failure::NotASerialDevice);
}

void TestMSComm::openFailures() {
    QFETCH(QString, map);
    QFETCH(int, port);
    QFETCH(int, number);

    PtyPair pty;
    PortMapGuard guard(QString(map).replace(QLatin1String("%pty"), pty.slavePath()));
    MSComm comm;
    comm.setCommPort(qint16(port));
    const auto failure = failureOf([&] { comm.setPortOpen(true); });
    QVERIFY(failure);
    QCOMPARE(failure->number(), number);
    QVERIFY2(failure->description().contains(QStringLiteral("COM%1").arg(port)),
             qPrintable(failure->description()));
    QVERIFY(!comm.PortOpen());
    QCOMPARE(comm.OutBufferCount(), 0);
}

void TestMSComm::secondOpenIsRefused_data() {
    QTest::addColumn<bool>("sameControl");
    QTest::newRow("same control") << true;
    QTest::newRow("another control, same device") << false;
}

void TestMSComm::secondOpenIsRefused() {
    QFETCH(bool, sameControl);

    MappedPty line;
    MSComm comm;
    openLine(comm);
    MSComm other;
    other.setCommPort(1);
    MSComm &second = sameControl ? comm : other;
    const auto failure = failureOf([&] { second.setPortOpen(true); });
    QVERIFY(failure);
    QCOMPARE(failure->number(), int(Failure::PortAlreadyOpen));
    QVERIFY(!other.PortOpen());

    // The refused open takes nothing from the holder.
    QVERIFY(comm.PortOpen());
    comm.setOutput(QStringLiteral("still here"));
    QCOMPARE(line.pty.readExactly(10, 2000), QByteArray("still here"));
}

void TestMSComm::closeReleasesThePort() {
    MappedPty line;
    const QString lockFile = QStringLiteral("/var/lock/LCK..") +
                             line.pty.slavePath().mid(5).replace(QLatin1Char('/'), QLatin1Char('_'));
    int fdsAfterFirstCycle = -1;
    for (int cycle = 0; cycle < 4; ++cycle) {
        MSComm comm;
        openLine(comm);
        comm.setOutput(QStringLiteral("%1").arg(cycle));
        QCOMPARE(line.pty.readExactly(1, 2000), QByteArray::number(cycle));
        if (QFileInfo(QStringLiteral("/var/lock")).isWritable())
            QVERIFY2(QFile::exists(lockFile), qPrintable(lockFile));
        comm.setPortOpen(false);
        QVERIFY(!comm.PortOpen());
        QVERIFY2(!QFile::exists(lockFile), qPrintable(lockFile));

        // Another control takes the device at once.
        MSComm next;
        openLine(next);
        next.setPortOpen(false);
        if (cycle == 0)
            fdsAfterFirstCycle = openFdCount();
    }
    QCOMPARE(openFdCount(), fdsAfterFirstCycle);
}

// A pty forces 8 data bits without parity whatever is asked, so only speed and stop bits can be
// read back from the line.
void TestMSComm::settingsInForceOnTheLine_data() {
    QTest::addColumn<QString>("settings");
    QTest::addColumn<bool>("whileOpen");
    QTest::addColumn<int>("speed");
    QTest::addColumn<bool>("twoStopBits");

    QTest::newRow("9600,N,8,1") << QStringLiteral("9600,N,8,1") << false << int(B9600) << false;
    QTest::newRow("4800,E,7,2") << QStringLiteral("4800,E,7,2") << false << int(B4800) << true;
    QTest::newRow("19200,O,8,2 while open") << QStringLiteral("19200,O,8,2") << true << int(B19200) << true;
    QTest::newRow("9600,n,8,1 while open") << QStringLiteral("9600,n,8,1") << true << int(B9600) << false;
}

void TestMSComm::settingsInForceOnTheLine() {
    QFETCH(QString, settings);
    QFETCH(bool, whileOpen);
    QFETCH(int, speed);
    QFETCH(bool, twoStopBits);

    MappedPty line;
    MSComm comm;
    if (whileOpen) {
        comm.setSettings(QStringLiteral("2400,N,8,2"));
        openLine(comm);
        comm.setSettings(settings);
    } else {
        comm.setSettings(settings);
        comm.setPortOpen(true);
    }
    QCOMPARE(comm.Settings(), settings);

    termios tio{};
    QCOMPARE(::tcgetattr(line.pty.slaveFd(), &tio), 0);
    QCOMPARE(int(::cfgetospeed(&tio)), speed);
    QCOMPARE(int(::cfgetispeed(&tio)), speed);
    QCOMPARE(bool(tio.c_cflag & CSTOPB), twoStopBits);
    // Handshaking 0: no flow control either way.
    QVERIFY(!(tio.c_cflag & CRTSCTS));
    QVERIFY(!(tio.c_iflag & (IXON | IXOFF)));
}

void TestMSComm::malformedSettingsRefused_data() {
    QTest::addColumn<QString>("settings");
    QTest::newRow("empty") << QString();
    QTest::newRow("baud only") << QStringLiteral("9600");
    QTest::newRow("baud not a number") << QStringLiteral("abc,N,8,1");
    QTest::newRow("negative baud") << QStringLiteral("-9600,N,8,1");
    QTest::newRow("unknown parity") << QStringLiteral("9600,X,8,1");
    QTest::newRow("9 data bits") << QStringLiteral("9600,N,9,1");
    QTest::newRow("3 stop bits") << QStringLiteral("9600,N,8,3");
    QTest::newRow("a fifth field") << QStringLiteral("9600,N,8,1,1");
}

void TestMSComm::malformedSettingsRefused() {
    QFETCH(QString, settings);

    MappedPty line;
    MSComm comm;
    comm.setSettings(QStringLiteral("4800,N,8,1"));
    const auto failure = failureOf([&] { comm.setSettings(settings); });
    QVERIFY(failure);
    QCOMPARE(failure->number(), int(Failure::InvalidPropertyValue));
    QVERIFY2(failure->description().contains(QLatin1Char('"') + settings + QLatin1Char('"')) &&
                 failure->description().contains(QLatin1String("9600,N,8,1")),
             qPrintable(failure->description()));
    // Nothing silently changed: the previous settings are the ones that open.
    QCOMPARE(comm.Settings(), QStringLiteral("4800,N,8,1"));
    comm.setPortOpen(true);
    termios tio{};
    QCOMPARE(::tcgetattr(line.pty.slaveFd(), &tio), 0);
    QCOMPARE(::cfgetospeed(&tio), speed_t(B4800));
}

void TestMSComm::onCommOncePerCharacter_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("all byte values") << allByteValues();
    QTest::newRow("more than the input buffer") << pattern(3 * MSComm::InBufferSize);
}

void TestMSComm::onCommOncePerCharacter() {
    QFETCH(QByteArray, bytes);

    MappedPty line;
    MSComm comm;
    openLine(comm);
    QByteArray received;
    int events = 0;
    QList<qint16> otherEvents;
    connect(&comm, &MSComm::OnComm, this, [&] {
        ++events;
        if (comm.CommEvent() != MSComm::comEvReceive)
            otherEvents.append(comm.CommEvent());
        received += comm.Input().toLatin1();
    });

    line.pty.write(bytes);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), bytes.size(), 5000);
    QTest::qWait(50);
    QCOMPARE(received, bytes);
    QCOMPARE(events, bytes.size());
    QVERIFY(otherEvents.isEmpty());
    QCOMPARE(comm.Input(), QString());
}

QTEST_GUILESS_MAIN(TestMSComm)
#include "tst_mscomm.moc"
