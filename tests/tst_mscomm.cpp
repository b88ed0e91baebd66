#include "fakeline.h"
#include "instrumentreader.h"
#include "linechecks.h"
#include "lockfile.h"
#include "mscomm.h"
#include "schedclock.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <sys/resource.h>
#include <termios.h>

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

// A control over a fake line, open on COM1 at 9600 8N1.
struct FakeRig {
    explicit FakeRig(FakeLine *fake)
        : map(QStringLiteral("1=/fake/com1")), line(fake), comm(std::unique_ptr<SerialLine>(fake)) {
        openLine(comm);
    }
    PortMapGuard map;
    FakeLine *line;
    MSComm comm;
};

} // namespace

class TestMSComm : public QObject {
    Q_OBJECT

private slots:
    void outputSendsEachCharacterAsOneByteInOrder_data();
    void outputSendsEachCharacterAsOneByteInOrder();
    void outputOnClosedPortFails();
    void textThatDoesNotFitFailsWhole();
    void countFollowsTheWireModel();
    void stalledLineFails_data();
    void stalledLineFails();
    void slowDriverHoldsTheStreamBack();
    void lostLineStaysFailedUntilRecovered();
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
    QTest::newRow("the whole output queue") << pattern(MSComm::OutBufferSize) << false;
}

void TestMSComm::outputSendsEachCharacterAsOneByteInOrder() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, oneCallPerCharacter);

    MappedPty line;
    InstrumentReader instrument(line.pty.masterFd());
    MSComm comm;
    openLine(comm);

    if (oneCallPerCharacter) {
        for (const char byte : bytes)
            comm.setOutput(latin1Text(QByteArray(1, byte)));
    } else {
        comm.setOutput(latin1Text(bytes));
    }
    QVERIFY(comm.OutBufferCount() <= MSComm::OutBufferSize);

    QVERIFY(instrument.waitFor(bytes.size(), 3000));
    QCOMPARE(instrument.received(), bytes);
    QTest::qWait(50);
    QCOMPARE(instrument.received().size(), bytes.size());
}

void TestMSComm::outputOnClosedPortFails() {
    MappedPty line;
    MSComm comm;
    const auto failure = failureOf([&] { comm.setOutput(QStringLiteral("x")); });
    QVERIFY(failure);
    QCOMPARE(failure->number(), int(Failure::PortNotOpen));
    QCOMPARE(line.pty.read(50), QByteArray());
}

void TestMSComm::textThatDoesNotFitFailsWhole() {
    MappedPty line;
    InstrumentReader instrument(line.pty.masterFd());
    MSComm comm;
    openLine(comm);
    comm.setOutput(latin1Text(pattern(500)));
    // Output never waits: what does not fit is refused whole, and says so.
    const auto failure = failureOf([&] { comm.setOutput(latin1Text(pattern(13))); });
    QVERIFY(failure);
    QCOMPARE(failure->number(), int(Failure::OutputBufferFull));
    QVERIFY2(failure->description().contains(QLatin1String("COM1")), qPrintable(failure->description()));
    QVERIFY(instrument.waitFor(500, 3000));
    QTest::qWait(50);
    QCOMPARE(instrument.received(), pattern(500));
}

void TestMSComm::countFollowsTheWireModel() {
    // A driver that says nothing of what it holds, like a pty: the count is the wire's own pace.
    auto *fake = new FakeLine(FakeLine::Instant);
    FakeRig rig(fake);
    rig.comm.setSettings(QStringLiteral("9600,N,8,1"));
    // Instant line: the model counts nothing, and Qt's share is gone once the event loop has run.
    rig.comm.setOutput(latin1Text(pattern(100)));
    QCOMPARE(rig.comm.OutBufferCount(), 100);
    QTRY_COMPARE(rig.comm.OutBufferCount(), 0);

    MappedPty line;
    InstrumentReader instrument(line.pty.masterFd());
    MSComm comm;
    comm.setCommPort(1);
    comm.setSettings(QStringLiteral("9600,N,8,1")); // 10 bits a character: 960 characters a second
    comm.setPortOpen(true);
    QElapsedTimer clock;
    clock.start();
    const qint64 waitedBeforeNs = SchedClock::waitedNs();
    comm.setOutput(latin1Text(pattern(480)));
    // The pty took everything at once, yet nothing counts as gone before the wire could carry it. The
    // wire starts when the device took the bytes: later by as long as the machine kept this thread off a
    // processor.
    QVERIFY(instrument.waitFor(480, 2000));
    const qint64 seen = clock.elapsed();
    const int count = comm.OutBufferCount();
    const qint64 at = clock.elapsed();
    const qint64 offMs = (SchedClock::waitedNs() - waitedBeforeNs) / 1000000;
    const qint64 carried = std::max<qint64>(0, seen - offMs);
    QVERIFY2(
        count >= 480 - int(at * 960 / 1000) - 2 && count <= 480 - int(carried * 960 / 1000) + 2,
        qPrintable(QStringLiteral("%1 after %2 ms, %3 ms off a processor").arg(count).arg(at).arg(offMs)));
    QTRY_COMPARE_WITH_TIMEOUT(comm.OutBufferCount(), 0, 1000);
    QVERIFY2(clock.elapsed() >= 495, qPrintable(QString::number(clock.elapsed())));

    // Two stop bits and parity make a character longer: 12 bits at 2400 baud is 200 a second.
    comm.setSettings(QStringLiteral("2400,E,8,2"));
    clock.restart();
    comm.setOutput(latin1Text(pattern(40)));
    QTRY_COMPARE_WITH_TIMEOUT(comm.OutBufferCount(), 0, 1000);
    QVERIFY2(clock.elapsed() >= 195, qPrintable(QString::number(clock.elapsed())));
}

void TestMSComm::stalledLineFails_data() {
    QTest::addColumn<bool>("reportsQueue");
    QTest::newRow("a UART driver that says what it holds") << true;
    QTest::newRow("a driver that says nothing, once it is full") << false;
}

void TestMSComm::stalledLineFails() {
    QFETCH(bool, reportsQueue);
    auto *fake = new FakeLine(FakeLine::SettingsSpeed);
    fake->reportsQueue = reportsQueue;
    fake->transmitBuffer = 1024;
    FakeRig rig(fake);
    rig.comm.setWriteTimeout(400);
    fake->setStalled(true);

    QElapsedTimer clock;
    clock.start();
    const auto failure = streamThrough(rig.comm, pattern(4000), 20000);
    const qint64 tookMs = clock.elapsed();
    QVERIFY(failure);
    QCOMPARE(failure->number(), int(Failure::WriteTimeout));
    QVERIFY(failure->description().contains(QLatin1String("COM1")));
    QVERIFY(failure->description().contains(QLatin1String("400 ms")));
    QVERIFY2(tookMs >= 400 && tookMs < 4000, qPrintable(QString::number(tookMs)));
    QVERIFY(rig.comm.OutBufferCount() <= MSComm::OutBufferSize);

    // A stall is not a dead line: once the far end takes again, the same port carries on in order.
    fake->setStalled(false);
    QVERIFY(!streamThrough(rig.comm, "END", 5000));
    QTRY_VERIFY_WITH_TIMEOUT(fake->wire().endsWith("END"), 5000);
    QCOMPARE(fake->wire(), pattern(4000).left(fake->wire().size() - 3) + "END");
    QCOMPARE(fake->opens(), 1);
}

void TestMSComm::slowDriverHoldsTheStreamBack() {
    // A device slower than its settings say (a USB adapter that buffers and trickles): what the driver
    // reports holds the stream back where the model alone would not.
    auto *fake = new FakeLine(480);
    FakeRig rig(fake);
    qint64 mostAhead = 0;
    const auto failure = streamThrough(rig.comm, pattern(1500), 10000, [&] {
        mostAhead = qMax(mostAhead, fake->writtenTotal() - fake->wire().size());
    });
    QVERIFY2(!failure, failure ? qPrintable(failure->description()) : "");
    QVERIFY2(mostAhead <= MSComm::OutBufferSize + 4, qPrintable(QString::number(mostAhead)));
    QTRY_COMPARE_WITH_TIMEOUT(fake->wire().size(), qsizetype(1500), 5000);
}

// Characters may have been lost with the line: only the caller's recoverLine() (the operator's Retry)
// opens it again, and only once the device is back.
void TestMSComm::lostLineStaysFailedUntilRecovered() {
    auto *fake = new FakeLine(FakeLine::Instant);
    FakeRig rig(fake);
    int failedSignals = 0;
    connect(&rig.comm, &MSComm::LineFailed, this, [&] { ++failedSignals; });
    rig.comm.setOutput(QStringLiteral("ab"));
    QTRY_COMPARE(fake->wire(), QByteArray("ab"));
    fake->fail(); // the cable is pulled
    QTest::qWait(20);
    QCOMPARE(failedSignals, 1);
    QVERIFY(rig.comm.lineFailed());

    // Every Output says why, with the platform's reason.
    const auto outputRefused = [&] {
        const auto failure = failureOf([&] { rig.comm.setOutput(QStringLiteral("c")); });
        return failure && failure->number() == int(Failure::DeviceError) &&
               failure->description().contains(QLatin1String("disconnected"));
    };
    QVERIFY(outputRefused());
    QVERIFY(outputRefused());
    QCOMPARE(failureOf([&] { rig.comm.throwIfLineFailed(); })->number(), int(Failure::DeviceError));
    // Not back yet: Retry says so, and the line stays failed.
    const auto notBack = failureOf([&] { rig.comm.recoverLine(); });
    QVERIFY(notBack);
    QCOMPARE(notBack->number(), int(Failure::DeviceError));
    QVERIFY(outputRefused());

    // The cable is back, but nothing goes out before someone recovers the line.
    fake->plugIn();
    QVERIFY(outputRefused());
    QCOMPARE(fake->opens(), 1);
    QVERIFY(rig.comm.PortOpen());

    // Retry: the same device with the same settings, and the stream goes on.
    QVERIFY(!failureOf([&] { rig.comm.recoverLine(); }));
    QCOMPARE(fake->opens(), 2);
    QVERIFY(!rig.comm.lineFailed());
    QVERIFY(!failureOf([&] { rig.comm.setOutput(QStringLiteral("c")); }));
    QTRY_COMPARE(fake->wire(), QByteArray("abc"));
    QCOMPARE(failedSignals, 1);
}

void TestMSComm::peerClosingFailsOutput_data() {
    QTest::addColumn<QString>("when");
    QTest::newRow("line idle, no event loop since") << QStringLiteral("idle");
    QTest::newRow("line idle, event loop ran since") << QStringLiteral("event loop");
    QTest::newRow("while the stream waits for room") << QStringLiteral("waiting");
}

void TestMSComm::peerClosingFailsOutput() {
    QFETCH(QString, when);

    MappedPty line;
    MSComm comm;
    openLine(comm);
    comm.setOutput(QStringLiteral("abc"));
    QCOMPARE(line.pty.readExactly(3, 2000), QByteArray("abc"));

    std::optional<Failure> failure;
    QElapsedTimer clock;
    clock.start();
    if (when == QLatin1String("waiting")) {
        QTimer::singleShot(300, [&line] { line.pty.closeMaster(); });
        failure = streamThrough(comm, pattern(20000), 10000);
    } else {
        line.pty.closeMaster();
        if (when == QLatin1String("event loop"))
            QTest::qWait(50);
        // Output makes no system call: the line learns of the hang-up at the next turn of the event loop,
        // so one character may still be taken before the failure is reported.
        int accepted = 0;
        while (!(failure = failureOf([&] { comm.setOutput(QStringLiteral("y")); })) && accepted < 100) {
            ++accepted;
            QTest::qWait(10);
        }
        QVERIFY2(accepted <= (when == QLatin1String("idle") ? 1 : 0), qPrintable(QString::number(accepted)));
    }
    const qint64 elapsed = clock.elapsed();

    // The default bound (5 s) is far above what the check allows: the failure must come from the
    // device error, not from the stall timeout.
    QVERIFY2(failure, "Output reported success on a line whose peer is gone");
    QCOMPARE(failure->number(), int(Failure::DeviceError));
    QVERIFY2(elapsed < 3000, qPrintable(QString::number(elapsed)));
    QVERIFY(
        failure->description().contains(QLatin1String("COM1 (") + line.pty.slavePath() + QLatin1Char(')')));

    // The device is not back, so it stays failed; closing is clean and a fresh port works at once.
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

    // More than the input buffer arrives while the program streams.
    const QByteArray chatter = pattern(3000);
    line.pty.write(chatter);
    QTest::qSleep(20);

    const QByteArray out = pattern(MSComm::OutBufferSize);
    inOutput = true;
    const auto failure = failureOf([&] { comm.setOutput(latin1Text(out)); });
    inOutput = false;
    QVERIFY2(!failure, failure ? qPrintable(failure->description()) : "");
    QCOMPARE(line.pty.readExactly(out.size(), 3000), out);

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
    QTest::addColumn<QString>("second");
    QTest::newRow("same control") << QStringLiteral("same");
    QTest::newRow("another control, same device") << QStringLiteral("other");
    QTest::newRow("another control, the device under another name") << QStringLiteral("link");
}

void TestMSComm::secondOpenIsRefused() {
    QFETCH(QString, second);

    QTemporaryDir dir;
    PtyPair pty;
    const QString link = dir.filePath(QStringLiteral("instrument"));
    QVERIFY(QFile::link(pty.slavePath(), link));
    PortMapGuard map(QStringLiteral("1=%1,2=%2").arg(pty.slavePath(), link));
    MSComm comm;
    openLine(comm);
    MSComm other;
    other.setCommPort(second == QLatin1String("link") ? 2 : 1);
    MSComm &next = second == QLatin1String("same") ? comm : other;
    const auto failure = failureOf([&] { next.setPortOpen(true); });
    QVERIFY(failure);
    QCOMPARE(failure->number(), int(Failure::PortAlreadyOpen));
    QVERIFY(!other.PortOpen());

    // The refused open takes nothing from the holder.
    QVERIFY(comm.PortOpen());
    comm.setOutput(QStringLiteral("still here"));
    QCOMPARE(pty.readExactly(10, 2000), QByteArray("still here"));
}

void TestMSComm::closeReleasesThePort() {
    MappedPty line;
    const QString lockFile = QStringLiteral("/var/lock/") + lockFileName(line.pty.slavePath());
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

    // What the pty refused (parity, data bits) is no failure of the line: it carries on, and a real
    // failure is still reported.
    QVERIFY(!comm.lineFailed());
    comm.setOutput(QStringLiteral("ok"));
    QCOMPARE(line.pty.readExactly(2, 2000), QByteArray("ok"));
    line.pty.closeMaster();
    std::optional<Failure> failure;
    for (int attempt = 0; attempt < 100 && !failure; ++attempt) {
        QTest::qWait(10);
        failure = failureOf([&] { comm.setOutput(QStringLiteral("y")); });
    }
    QVERIFY(failure);
    QCOMPARE(failure->number(), int(Failure::DeviceError));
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
