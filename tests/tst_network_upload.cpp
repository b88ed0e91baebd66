// Whole uploads through a real serial device server: ser2net (Debian's) bridging a port on 127.0.0.1 to
// a pseudo-terminal on whose other side the virtual instrument reads like a 9600-baud line. The waits
// are measured where the instrument reads them; the server is stopped mid-stream and started again.

#include "hexgen.h"
#include "instrumentprocess.h"
#include "networkline.h"
#include "preflight.h"
#include "schedclock.h"
#include "scriptedserver.h"
#include "ser2netfixture.h"
#include "upload.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Generous enough for a loaded machine or a sanitizer build; a wait twice too long still fails.
constexpr qint64 WaitSlackMs = 1000;

QByteArray frame(char command) {
    return QByteArray("\x02") + command + "0\x04";
}

QByteArray withoutLineEnds(QByteArray text) {
    return text.replace("\r", "").replace("\n", "");
}

// The instrument's device behind our own ser2net, in the mode asked, with the connector's own default
// line settings.
struct Rig {
    QTemporaryDir dir;
    InstrumentProcess instrument{dir.path()};
    Ser2netFixture server;
    QString hexPath;
    QByteArray hex;

    bool start(Ser2netFixture::Mode mode, const QString &defaults, int records) {
        hex = HexGen::file(records);
        hexPath = dir.filePath(QStringLiteral("firmware.hex"));
        QFile out(hexPath);
        if (!out.open(QIODevice::WriteOnly) || out.write(hex) != hex.size())
            return false;
        out.close();
        if (!instrument.start({QStringLiteral("--rate"), QStringLiteral("960")}))
            return false;
        server.add(mode, QFileInfo(instrument.link).canonicalFilePath(), defaults);
        return server.start();
    }
    QByteArray expected() const {
        return frame('P') + withoutLineEnds(hex) + frame('+') + frame('B') + frame('V');
    }
};

// Answers the upload as the terminal does: the file chosen already, Retry or Cancel by `retry`.
struct Host {
    explicit Host(Upload &upload) : upload(upload) {
        QObject::connect(&upload, &Upload::failed, &upload,
                         [this](const Upload::FailureReport &report) { failures << report; });
        QObject::connect(&upload, &Upload::requested, &upload, [this](const Upload::Request &) {
            if (onRetryOrCancel)
                onRetryOrCancel();
            else
                this->upload.answer(false);
        });
        QObject::connect(&upload, &Upload::finished, &upload,
                         [this](const Upload::Outcome &o) { outcome = o; });
    }
    Upload &upload;
    QList<Upload::FailureReport> failures;
    std::function<void()> onRetryOrCancel;
    std::optional<Upload::Outcome> outcome;
};

} // namespace

class TestNetworkUpload : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void uploadThroughTheServer_data();
    void uploadThroughTheServer();
    void serverStoppedMidStreamThenRetry();
    void portThatDoesNotConnectIsNoFileExit_data();
    void portThatDoesNotConnectIsNoFileExit();
};

void TestNetworkUpload::initTestCase() {
    if (Ser2netFixture::program().isEmpty())
        QSKIP("ser2net is not installed (scripts/setup installs it)");
    QVERIFY2(!InstrumentProcess::program().isEmpty(),
             qPrintable(QStringLiteral("CORVANE_INSTRUMENT does not name the built instrument: ") +
                        qEnvironmentVariable("CORVANE_INSTRUMENT")));
}

void TestNetworkUpload::uploadThroughTheServer_data() {
    QTest::addColumn<bool>("rfc2217");
    QTest::addColumn<QString>("connectorDefault");
    // With RFC 2217 the server's own default is wrong on purpose: only the program's requests can put the
    // line right. A raw server must be set up for the instrument.
    QTest::newRow("rfc2217://") << true << "115200n82";
    QTest::newRow("tcp://") << false << "9600n81";
}

void TestNetworkUpload::uploadThroughTheServer() {
    QFETCH(bool, rfc2217);
    QFETCH(QString, connectorDefault);

    for (int attempt = 1;; ++attempt) {
        Rig rig;
        QVERIFY(rig.dir.isValid());
        QVERIFY2(rig.start(rfc2217 ? Ser2netFixture::Mode::Rfc2217 : Ser2netFixture::Mode::Raw,
                           connectorDefault, 40),
                 qPrintable(rig.instrument.output() + rig.server.output()));

        Upload upload;
        Host host(upload);
        const QString address = rig.server.address();
        QList<std::optional<Failure>> tested;
        QObject::connect(&upload, &Upload::portTested, &upload,
                         [&](const std::optional<Failure> &failure) { tested << failure; });
        // The terminal's way: the port test, then the upload of the file read once. The test connects later.
        bool testedAtOnce = true;
        const qint64 callMs = SchedClock::ownMsOf([&] { testedAtOnce = upload.testPort(Port::at(address)); });
        QVERIFY2(callMs < 50, qPrintable(QString::number(callMs)));
        QVERIFY(!testedAtOnce);
        QVERIFY(upload.isTestingPort());
        QTRY_COMPARE_WITH_TIMEOUT(tested.size(), 1, 6000);
        QVERIFY(!tested[0]);
        QVERIFY(!upload.comm().PortOpen());

        const PreflightResult read = preflight(rig.hexPath);
        QVERIFY(read.file && !read.failure);
        // How long the server and the instrument waited for a processor from the "+" frame to the verdict.
        qint64 heldBackMs = 0;
        const auto othersWaitedNs = [&] {
            return SchedClock::waitedNsOf(rig.server.pid()) +
                   SchedClock::waitedNsOf(rig.instrument.process.processId());
        };
        QObject::connect(&upload, &Upload::phaseChanged, &upload, [&](Upload::Phase phase) {
            if (phase == Upload::Phase::Verifying)
                heldBackMs = othersWaitedNs();
        });
        QObject::connect(&upload, &Upload::verdictGiven, &upload,
                         [&] { heldBackMs = (othersWaitedNs() - heldBackMs) / 1000000; });
        upload.DownloadHexFile(Port::at(address), read.file);
        QCOMPARE(upload.phase(), Upload::Phase::Opening);
        QTRY_VERIFY_WITH_TIMEOUT(!upload.isRunning(), 30000);
        QVERIFY(host.outcome);
        // The instrument's answer goes through two more processes, each of which the machine may hold back.
        // Held back past half the verdict wait, "no reply" is the right verdict and the upload is made again;
        // a reply that had time to come must count.
        if (host.outcome->verdict && host.outcome->verdict->reason == ReplyVerdict::NoReply && attempt < 3 &&
            heldBackMs >= Upload::VerdictDelayMs / 2) {
            qWarning(
                "attempt %d: the server and the instrument waited %lld ms for a processor in the verdict "
                "wait; again",
                attempt, static_cast<long long>(heldBackMs));
            continue;
        }
        QVERIFY2(host.outcome->ending == Upload::Ending::Accepted,
                 qPrintable(QStringLiteral("ending %1, verdict %2 \"%3\", %4 failures\n%5%6")
                                .arg(int(host.outcome->ending))
                                .arg(host.outcome->verdict ? int(host.outcome->verdict->reason) : -1)
                                .arg(host.outcome->verdict ? host.outcome->verdict->reply : QString())
                                .arg(host.failures.size())
                                .arg(rig.instrument.output(), rig.server.output())));
        QVERIFY(host.failures.isEmpty());
        QVERIFY(!upload.comm().PortOpen());

        // The instrument leaves once the server has closed its device, as the program left.
        QCOMPARE(rig.instrument.waitForExit(15000), 0);
        const QString said = rig.instrument.output();
        QCOMPARE(rig.instrument.received(), rig.expected());
        // The device's settings as the server set them before the "P" frame: 9600 8N1. With RFC 2217 only
        // the program's request can have set them, since the server's own default is 115200 8N2 (which
        // the instrument may not see: the request can replace it before the instrument looks).
        const qsizetype p = said.indexOf(QLatin1String("frame P0"));
        const qsizetype set = said.lastIndexOf(QLatin1String("settings "), p);
        QVERIFY2(set >= 0 && said.mid(set).startsWith(QLatin1String("settings 9600,N,8,1\n")),
                 qPrintable(said));

        const QString wrongWait = rig.instrument.waitsOutside(Upload::WaitAfterProgramCommandMs,
                                                              Upload::WaitForAcceptanceMs, WaitSlackMs);
        QVERIFY2(wrongWait.isEmpty(), qPrintable(wrongWait));
        // The line never ran dry while the file went out, though the socket says nothing of the server.
        const QRegularExpressionMatch gap =
            QRegularExpression(QStringLiteral("largest gap (\\d+)ms")).match(said);
        QVERIFY2(gap.hasMatch() && gap.captured(1).toInt() < 100, qPrintable(said));

        return;
    }
}

// The server goes away mid-stream: the read-error box with 8020. Retry while it is still away says why
// (refused, 8032); Retry once it is back connects again and goes on, and the instrument ends with the
// whole file, once.
void TestNetworkUpload::serverStoppedMidStreamThenRetry() {
    Rig rig;
    QVERIFY(rig.dir.isValid());
    QVERIFY2(rig.start(Ser2netFixture::Mode::Rfc2217, QStringLiteral("9600n81"), 60),
             qPrintable(rig.instrument.output() + rig.server.output()));

    Upload upload;
    Host host(upload);
    int boxes = 0;
    host.onRetryOrCancel = [&] {
        ++boxes;
        // The operator takes a moment; the second time the server is back first.
        QTimer::singleShot(300, &upload, [&] {
            if (boxes == 2)
                QVERIFY(rig.server.start());
            upload.answer(true);
        });
    };
    bool stopped = false;
    QObject::connect(&upload, &Upload::progressed, &upload, [&](const Upload::Progress &progress) {
        if (!stopped && progress.line >= 20) {
            stopped = true;
            rig.server.stop();
        }
    });
    const PreflightResult read = preflight(rig.hexPath);
    QVERIFY(read.file);
    upload.DownloadHexFile(Port::at(rig.server.address()), read.file);
    QTRY_VERIFY_WITH_TIMEOUT(!upload.isRunning(), 60000);

    QVERIFY(stopped);
    QCOMPARE(host.failures.size(), 2);
    QCOMPARE(host.failures[0].failure.number(), int(Failure::DeviceError));
    QCOMPARE(host.failures[0].phase, Upload::Phase::Sending);
    QVERIFY2(host.failures[0].failure.description().contains(QLatin1String("was lost")),
             qPrintable(host.failures[0].failure.description()));
    QCOMPARE(host.failures[1].failure.number(), int(Failure::ConnectionRefused));
    QCOMPARE(host.failures[1].phase, host.failures[0].phase);
    QVERIFY(host.outcome);
    QCOMPARE(host.outcome->ending, Upload::Ending::Accepted);

    QCOMPARE(rig.instrument.waitForExit(15000), 0);
    QCOMPARE(rig.instrument.received(), rig.expected());
}

void TestNetworkUpload::portThatDoesNotConnectIsNoFileExit_data() {
    QTest::addColumn<bool>("listening");
    QTest::addColumn<int>("number");
    QTest::newRow("refused") << false << int(Failure::ConnectionRefused);
    QTest::newRow("never answers the request") << true << int(Failure::SettingsNotConfirmed);
}

// Opening a port that connects first: the upload waits for it without blocking, and a server that
// cannot be reached takes the no-file exit, as a serial port that does not open. Nothing of the file was
// sent, and the port is closed.
void TestNetworkUpload::portThatDoesNotConnectIsNoFileExit() {
    QFETCH(bool, listening);
    QFETCH(int, number);

    ScriptedServer silent;
    const QString address = listening
                                ? silent.address()
                                : QStringLiteral("rfc2217://127.0.0.1:%1").arg(Ser2netFixture::freePort());
    auto line = std::make_unique<NetworkLine>();
    line->setTimeouts(1000, 500);
    Upload upload(std::move(line));
    Host host(upload);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.hex"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(HexGen::file(2));
    file.close();
    const PreflightResult read = preflight(path);
    QVERIFY(read.file);

    upload.DownloadHexFile(Port::at(address), read.file);
    QVERIFY(upload.isRunning());
    QCOMPARE(upload.phase(), Upload::Phase::Opening);
    QVERIFY(upload.comm().portOpening());
    QTRY_VERIFY_WITH_TIMEOUT(!upload.isRunning(), 5000);
    QCOMPARE(host.failures.size(), 1);
    QCOMPARE(host.failures[0].phase, Upload::Phase::Opening);
    QCOMPARE(host.failures[0].failure.number(), number);
    QVERIFY(host.outcome);
    QCOMPARE(host.outcome->ending, Upload::Ending::NoFile);
    QVERIFY(!upload.comm().PortOpen());
    QVERIFY(!upload.comm().portOpening());
    // What the silent server got is the request for the line settings, and not a byte of the upload.
    QVERIFY(!silent.received.contains('\x02'));
}

QTEST_GUILESS_MAIN(TestNetworkUpload)
#include "tst_network_upload.moc"
