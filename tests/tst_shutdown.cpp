// Ending the program for real: the operator confirms the close in the middle of a download's wait, and
// the process must end there and then, with the serial device's lock released. The scenario runs in a
// child copy of this test program (ending is the point, so it cannot run in the test's own process).
// Also the real `corvane` binary: its version record, and a start-up offscreen.
#include "fonts.h"
#include "frmmainmenu.h"
#include "hexgen.h"
#include "lockfile.h"
#include "mscomm.h"
#include "ptypair.h"
#include "scripteddialogs.h"

#include <QDir>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <cstdio>

namespace {

const char ChildVariable[] = "CORVANE_SHUTDOWN_CHILD";

void say(const QString &line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// The child: a download on COM1 (a pty), the close box answered Yes during the wait after opening.
int runShutdownChild(const QString &folder) {
    PtyPair line;
    if (!line.isValid())
        return 2;
    qputenv("CORVANE_PORT_MAP", QByteArray("1=") + line.slavePath().toLocal8Bit());
    const QString hexPath = folder + QStringLiteral("/firmware.hex");
    QFile hex(hexPath);
    if (!hex.open(QIODevice::WriteOnly) || hex.write(HexGen::file(4)) < 0)
        return 2;
    hex.close();

    ScriptedDialogs dialogs;
    dialogs.files = {hexPath};
    dialogs.answers = {Dialogs::vbYes};
    frmMainMenu window(&dialogs);
    dialogs.onBox = [&](int) {
        const ScriptedDialogs::Box &box = dialogs.boxes.constLast();
        say(QStringLiteral("box %1").arg(box.caption));
        // The phase, and whether one of its paced waits runs.
        say(QStringLiteral("phase %1%2")
                .arg(QString::fromLatin1(
                         QMetaEnum::fromType<Upload::Phase>().valueToKey(int(window.upload().phase()))),
                     window.upload().waitLeftMs() >= 0 ? QStringLiteral(", waiting") : QString()));
        say(QStringLiteral("port %1").arg(window.MSComm1->PortOpen() ? "open" : "closed"));
        say(QStringLiteral("lock %1").arg(heldLockFile(line.slavePath())));
    };
    window.show();
    window.Timer2_Timer();
    QTimer::singleShot(200, &window, &QWidget::close);
    window.cmdLoad->click();
    window.cmdOk->click();
    // The download runs from the event loop; the confirmed close must end the process inside it.
    QTimer::singleShot(10000, qApp, &QCoreApplication::quit);
    QApplication::exec();
    say(QStringLiteral("download went on"));
    return 3;
}

QString corvaneBinary() {
    QStringList candidates;
    const QString instrument = qEnvironmentVariable("CORVANE_INSTRUMENT");
    if (!instrument.isEmpty())
        candidates << QFileInfo(instrument).absolutePath() + QStringLiteral("/corvane");
    candidates << QCoreApplication::applicationDirPath() + QStringLiteral("/../corvane");
    for (const QString &candidate : candidates) {
        if (QFileInfo(candidate).isExecutable())
            return QFileInfo(candidate).canonicalFilePath();
    }
    return QString();
}

// As over ssh or from a service: no display of any kind.
QProcessEnvironment environmentWithoutDisplay() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    return env;
}

} // namespace

class TestShutdown : public QObject {
    Q_OBJECT

private slots:
    void yesDuringDownloadWaitEndsAtOnceAndReleasesThePort();
    void versionWithoutDisplay();
    void windowWithoutDisplaySaysSo_data();
    void windowWithoutDisplaySaysSo();
    void programStartsOffscreen();
};

void TestShutdown::yesDuringDownloadWaitEndsAtOnceAndReleasesThePort() {
    QTemporaryDir dir;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(ChildVariable), dir.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(30000));
    const QStringList said = QString::fromLocal8Bit(child.readAllStandardOutput()).split(QLatin1Char('\n'));

    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(!said.contains(QLatin1String("download went on")), qPrintable(said.join(QLatin1Char('\n'))));
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(said.contains(QLatin1String("box Shutdown")), qPrintable(said.join(QLatin1Char('\n'))));
    // Asked while waiting after the port was opened, with the port (and its lock) held.
    QVERIFY2(said.contains(QLatin1String("phase Opening, waiting")),
             qPrintable(said.join(QLatin1Char('\n'))));
    QVERIFY(said.contains(QLatin1String("port open")));
    const QString lockLine = said.value(said.indexOf(QRegularExpression(QStringLiteral("lock .*"))));
    const QString lock = lockLine.mid(5);
    if (lock.isEmpty())
        QSKIP("Qt took no lock file for the device here; nothing left to check");
    QVERIFY2(!QFile::exists(lock), qPrintable(lock + QStringLiteral(" left behind")));
}

void TestShutdown::versionWithoutDisplay() {
    const QString corvane = corvaneBinary();
    if (corvane.isEmpty())
        QSKIP("the corvane program is not built");
    QProcess process;
    process.setProcessEnvironment(environmentWithoutDisplay());
    process.start(corvane, {QStringLiteral("--version")});
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(process.readAllStandardOutput(), QByteArray("Corvane 1.00\n"));
}

void TestShutdown::windowWithoutDisplaySaysSo_data() {
    QTest::addColumn<QString>("display");
    QTest::newRow("no display at all") << QString();
    QTest::newRow("a display nobody serves") << QStringLiteral(":73");
}

void TestShutdown::windowWithoutDisplaySaysSo() {
    QFETCH(QString, display);
    const QString corvane = corvaneBinary();
    if (corvane.isEmpty())
        QSKIP("the corvane program is not built");
    QProcess process;
    QProcessEnvironment env = environmentWithoutDisplay();
    if (!display.isEmpty()) {
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    }
    process.setProcessEnvironment(env);
    process.start(corvane, {});
    QVERIFY(process.waitForFinished(20000));
    const QString said = QString::fromLocal8Bit(process.readAllStandardError());
    // An ordinary exit with a sentence, not Qt's abort and its advice to reinstall.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    QVERIFY2(said.contains(QLatin1String("Corvane cannot open its window")), qPrintable(said));
    QVERIFY2(!said.contains(QLatin1String("einstall")), qPrintable(said));
}

void TestShutdown::programStartsOffscreen() {
    const QString corvane = corvaneBinary();
    if (corvane.isEmpty())
        QSKIP("the corvane program is not built");
    PtyPair line;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("CORVANE_PORT_MAP"), QStringLiteral("4=") + line.slavePath());
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(corvane, {});
    QVERIFY(process.waitForStarted(10000));
    // Past the first port scan, still running; the scan only probes, it sends nothing.
    QVERIFY(!process.waitForFinished(1500));
    QCOMPARE(process.state(), QProcess::Running);
    QCOMPARE(line.read(50), QByteArray());
    process.kill();
    process.waitForFinished(5000);
}

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    installFontSubstitutions();
    if (qEnvironmentVariableIsSet(ChildVariable))
        return runShutdownChild(qEnvironmentVariable(ChildVariable));
    QApplication::setQuitOnLastWindowClosed(false);
    TestShutdown test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_shutdown.moc"
