// The built `corvane` from a terminal with network ports: listed, checked, uploaded to through ser2net, and
// each way a server cannot be reached said within seconds. No name lookup leaves this machine: the name
// that is not found is looked up with the name service limited to /etc/hosts, in a namespace of its own.

#include "hexgen.h"
#include "instrumentprocess.h"
#include "ser2netfixture.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

namespace {

// Finds the program in the directory that holds the instrument program. The result is empty when
// the instrument is unknown or no executable file stands beside it; initTestCase turns that into a
// failure before a test tries to start an empty path.
QString corvaneProgram() {
    const QString instrument = InstrumentProcess::program();
    if (instrument.isEmpty())
        return QString();
    const QFileInfo beside(QFileInfo(instrument).absolutePath() + QStringLiteral("/corvane"));
    return beside.isExecutable() ? beside.canonicalFilePath() : QString();
}

struct Run {
    // Stays -1 when the process does not start, outlives its time limit or crashes, so a
    // comparison with 0, 2 or 3 fails instead of taking such a run for a real exit status.
    int exitStatus = -1;
    qint64 ms = 0;
    QString out;
    QString err;
    // Both streams go in through one arg() call, which substitutes in a single pass: a %1 or %2
    // printed by the program is left as it is.
    QString said() const { return QStringLiteral("stdout:\n%1\nstderr:\n%2").arg(out, err); }
};

// Runs `corvane` (after `prefix`, a program that starts it) with the port map and no display.
Run corvane(const QStringList &arguments, const QString &portMap, const QStringList &prefix = {}) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    // Set even when the map is empty, so that a map inherited from the tester's own environment
    // cannot reach the program.
    env.insert(QStringLiteral("CORVANE_PORT_MAP"), portMap);
    process.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    // With a prefix, its first element is the program to start, and the rest of it comes before
    // the path of corvane and its arguments. The prefix program thus receives the whole command to
    // run as its last arguments.
    if (prefix.isEmpty())
        process.start(corvaneProgram(), arguments);
    else
        process.start(prefix.constFirst(), prefix.mid(1) + QStringList{corvaneProgram()} + arguments);
    Run run;
    // The exit code means something only after a normal exit, hence both conditions. If the minute
    // runs out, the output read so far is still returned, and the QProcess destructor kills the
    // program.
    if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit)
        run.exitStatus = process.exitCode();
    run.ms = clock.elapsed();
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

} // namespace

class TestNetworkCli : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void portsListsAndChecksNetworkPorts();
    void uploadByAddress();
    void unreachableServersAreSaidWithinSeconds_data();
    void unreachableServersAreSaidWithinSeconds();
    void oneEndpointUnderSeveralNamesIsOnePort_data();
    void oneEndpointUnderSeveralNamesIsOnePort();

private:
    QTemporaryDir m_dir;
    // Written once in initTestCase and only read by the upload tests; the file goes away with
    // m_dir.
    QString m_hexPath;
};

// Qt Test runs this before the test functions and skips them all if it fails, so they can rely on
// the program and the hex file being there. The file is flushed when the local QFile is destroyed
// on return.
void TestNetworkCli::initTestCase() {
    QVERIFY2(!corvaneProgram().isEmpty(), "the built program is not beside CORVANE_INSTRUMENT");
    QVERIFY(m_dir.isValid());
    m_hexPath = m_dir.filePath(QStringLiteral("firmware.hex"));
    QFile out(m_hexPath);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(HexGen::file(10));
}

void TestNetworkCli::portsListsAndChecksNetworkPorts() {
    if (Ser2netFixture::program().isEmpty())
        QSKIP("ser2net is not installed (scripts/setup installs it)");
    QTemporaryDir dir;
    InstrumentProcess instrument(dir.path());
    QVERIFY(instrument.start());
    Ser2netFixture server;
    // The instrument has to be started first: canonicalFilePath() gives an empty string for a link
    // that does not exist yet, and the server would have no device to serve.
    server.add(Ser2netFixture::Mode::Rfc2217, QFileInfo(instrument.link).canonicalFilePath());
    QVERIFY2(server.start(), qPrintable(server.output()));
    // The refusal expected below depends on nothing listening on this port while corvane runs.
    const quint16 nobody = Ser2netFixture::freePort();
    const QString map =
        QStringLiteral("7=%1,8=tcp://127.0.0.1:%2,9=tcp://lab").arg(server.address()).arg(nobody);

    // Listed as mapped, without connecting: the instrument never sees its port opened. One written wrong
    // is no port.
    const Run listed = corvane({QStringLiteral("ports")}, map);
    QCOMPARE(listed.exitStatus, 0);
    const QStringList lines = listed.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Three lines for three map entries, but not one each: the line at index 0 comes before the
    // ports and is not compared, COM7 and COM8 follow, and entry 9, which has no TCP port, is left
    // out.
    QCOMPARE(lines.size(), 3);
    const QString raw = QStringLiteral("tcp://127.0.0.1:%1").arg(nobody);
    // The address column is as wide as the longest address listed. With addresses of 25 and 21
    // characters, the shorter one gets 4 blanks before the two that separate the columns.
    const qsizetype width = std::max(server.address().size(), raw.size());
    QCOMPARE(lines[1],
             QStringLiteral("COM7  %1  network port (RFC 2217)").arg(server.address().leftJustified(width)));
    QCOMPARE(lines[2], QStringLiteral("COM8  %1  network port (raw TCP)").arg(raw.leftJustified(width)));
    // The instrument reports from its own process; without this pause, the check that it saw no
    // opening could pass merely by coming too early.
    QTest::qWait(200);
    QVERIFY2(!instrument.output().contains(QLatin1String("open at")), qPrintable(instrument.output()));

    // --check connects to each, side by side, and says which answers.
    const Run checked = corvane({QStringLiteral("ports"), QStringLiteral("--check")}, map);
    // One port that does not answer is enough for status 3, although COM7 answers.
    QCOMPARE(checked.exitStatus, 3);
    QVERIFY2(checked.out.contains(QLatin1String("network port (RFC 2217), answers\n")),
             qPrintable(checked.said()));
    QVERIFY2(
        checked.out.contains(QStringLiteral("network port (raw TCP), does not answer: The computer at "
                                            "127.0.0.1 refused the connection for COM8: no device server "
                                            "listens on port %1 there.")
                                 .arg(nobody)),
        qPrintable(checked.said()));
    QVERIFY2(checked.out.contains(QLatin1String("Error number is: 8032\n")), qPrintable(checked.said()));
    // On a busy machine the server may open the device and put it back before the instrument looks.
    QTRY_VERIFY2_WITH_TIMEOUT(instrument.output().contains(QLatin1String("open at")) ||
                                  instrument.output().contains(QLatin1String("open and close at")),
                              qPrintable(instrument.output()), 3000);
}

void TestNetworkCli::uploadByAddress() {
    if (Ser2netFixture::program().isEmpty())
        QSKIP("ser2net is not installed (scripts/setup installs it)");
    QTemporaryDir dir;
    InstrumentProcess instrument(dir.path());
    QVERIFY(instrument.start());
    Ser2netFixture server;
    server.add(Ser2netFixture::Mode::Raw, QFileInfo(instrument.link).canonicalFilePath());
    QVERIFY2(server.start(), qPrintable(server.output()));

    const QString address = QStringLiteral("tcp://127.0.0.1:%1").arg(server.port());
    // The map is empty, so the address given to --port is all the program has to find the server.
    const Run run =
        corvane({QStringLiteral("upload"), QStringLiteral("--port"), address, m_hexPath}, QString());
    QCOMPARE(run.exitStatus, 0);
    // One arg() fills both %1 places: without a COM number, the address stands as the port's name
    // and as its device.
    QVERIFY2(run.out.contains(QStringLiteral("%1  %1  accepted").arg(address)), qPrintable(run.said()));
    // Waiting for the instrument to end before reading its output ensures that its verdict on the
    // file is already there. The 11 records belong to the file that initTestCase made with
    // HexGen::file(10).
    QCOMPARE(instrument.waitForExit(15000), 0);
    QVERIFY2(instrument.output().contains(QLatin1String("hex ok 11 records")),
             qPrintable(instrument.output()));
}

void TestNetworkCli::unreachableServersAreSaidWithinSeconds_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("number");
    // Matched as a part of the last error line. Sentences that would go on with a TCP port stop
    // short of it, because that number is known only at run time.
    QTest::addColumn<QString>("sentence");

    QTest::newRow("host not found")
        << "no such host" << 8031
        << "The device server instrument.invalid cannot be found: the name is not "
           "known on this network.";
    QTest::newRow("connection refused") << "refused" << 8032
                                        << "refused the connection: no device server "
                                           "listens on port";
    // The 3 seconds the program waits for an answer must fit, with its start and end, into the 6
    // seconds the test allows.
    QTest::newRow("silent server") << "silent" << 8036
                                   << "did not confirm the instrument's line settings: it did not answer the "
                                      "request for serial port control (RFC 2217) within 3 seconds; if it is "
                                      "set up for raw TCP, use tcp://127.0.0.1:";
}

// The operator hears within 6 seconds why nothing was sent, with the failure's number, and the exit
// status of a port that could not be opened.
void TestNetworkCli::unreachableServersAreSaidWithinSeconds() {
    QFETCH(QString, kind);
    QFETCH(int, number);
    QFETCH(QString, sentence);

    QStringList prefix;
    QString address;
    // Listening, never accepting or answering: the kernel completes the connection, nobody speaks.
    QTcpServer silent;
    QTemporaryDir dir;
    if (kind == QLatin1String("no such host")) {
        if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
            QSKIP("needs root and unshare for a private name service");
        const QString nsswitch = dir.filePath(QStringLiteral("nsswitch.conf"));
        QFile file(nsswitch);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("hosts: files\n");
        file.close();
        // The shell takes the nsswitch path as $0, while "$@" is corvane and its arguments. The
        // bind mount is made inside the new mount namespace, so the machine's own file stays as it
        // is. exec replaces the shell, so the exit status is corvane's; if the mount fails,
        // corvane is not started at all.
        prefix = {QStringLiteral("unshare"),
                  QStringLiteral("-m"),
                  QStringLiteral("sh"),
                  QStringLiteral("-c"),
                  QStringLiteral("mount --bind \"$0\" /etc/nsswitch.conf && exec \"$@\""),
                  nsswitch};
        address = QStringLiteral("rfc2217://instrument.invalid:4001");
    } else if (kind == QLatin1String("refused")) {
        address = QStringLiteral("rfc2217://127.0.0.1:%1").arg(Ser2netFixture::freePort());
    } else {
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        address = QStringLiteral("rfc2217://127.0.0.1:%1").arg(silent.serverPort());
    }

    const Run run =
        corvane({QStringLiteral("upload"), QStringLiteral("--port"), address, m_hexPath}, QString(), prefix);
    QCOMPARE(run.exitStatus, 3);
    QVERIFY2(run.ms < 6000, qPrintable(QString::number(run.ms)));
    // Trimming comes first: with the final newline left in, the last section would be empty.
    const QString last = run.err.trimmed().section(QLatin1Char('\n'), -1);
    QVERIFY2(last.contains(sentence), qPrintable(run.said()));
    QVERIFY2(last.endsWith(QStringLiteral(" Error number is: %1").arg(number)), qPrintable(run.said()));
    // The same number must also appear on standard output, in the line that reports the port as
    // failed.
    QVERIFY2(run.out.contains(QStringLiteral("port failed %1").arg(number)), qPrintable(run.said()));
}

void TestNetworkCli::oneEndpointUnderSeveralNamesIsOnePort_data() {
    QTest::addColumn<QStringList>("ports"); // %1: the server's port
    QTest::addColumn<QString>("map");
    QTest::addColumn<QString>("said"); // empty: different ports, both tried

    // Three names are given but the message names only the first two: the first clash found ends
    // the run. 127.1 is the short form of 127.0.0.1.
    QTest::newRow("a number, a name, another case, blanks and a leading zero")
        << QStringList{"tcp://127.1:%1", "TCP://localhost:%1", " tcp://127.0.0.1:0%1"} << ""
        << "tcp://127.1:%1 and TCP://localhost:%1 are the same port.";
    QTest::newRow("raw and RFC 2217 to one port")
        << QStringList{"rfc2217://127.0.0.1:%1", "tcp://LOCALHOST:%1"} << ""
        << "rfc2217://127.0.0.1:%1 and tcp://LOCALHOST:%1 are the same port.";
    QTest::newRow("a COM number and the address it leads to")
        << QStringList{"7", "tcp://127.0.0.1:%1"} << "7=tcp://localhost:%1"
        << "COM7 and tcp://127.0.0.1:%1 are the same port.";
    // The counter-case: the same host with different TCP ports must not be taken for one port.
    QTest::newRow("two ports of one server") << QStringList{"tcp://127.0.0.1:%1", "tcp://127.0.0.1:1"} << ""
                                             << "";
}

// Two names of one device server's port would be two connections to one instrument, each sending the
// file: refused like two names of one device, before anything is sent.
void TestNetworkCli::oneEndpointUnderSeveralNamesIsOnePort() {
    QFETCH(QStringList, ports);
    QFETCH(QString, map);
    QFETCH(QString, said);

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const QString port = QString::number(server.serverPort());
    QStringList arguments{QStringLiteral("upload")};
    for (const QString &given : std::as_const(ports))
        arguments << QStringLiteral("--port") << QString(given).replace(QLatin1String("%1"), port);
    arguments << m_hexPath;
    const Run run = corvane(arguments, QString(map).replace(QLatin1String("%1"), port));
    if (said.isEmpty()) {
        QVERIFY2(run.exitStatus == 3, qPrintable(run.said()));
        // The program has already ended, but the kernel completed its connection and kept it
        // queued on the listening socket, so it can still be found here. This shows that the first
        // port was really tried.
        QVERIFY(server.waitForNewConnection(1000));
        return;
    }
    QCOMPARE(run.exitStatus, 2);
    QCOMPARE(run.err,
             QStringLiteral("corvane: ") + said.replace(QLatin1String("%1"), port) + QLatin1Char('\n'));
    QVERIFY(run.out.isEmpty());
    // No waiting is needed: the program has ended, so a connection it had made would already be
    // queued.
    QVERIFY(!server.waitForNewConnection(0));
}

QTEST_GUILESS_MAIN(TestNetworkCli)
#include "tst_network_cli.moc"
