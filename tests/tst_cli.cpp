// The terminal commands' parts in this process: the command line, the answers to the download's boxes,
// the exit status, the printed texts, and one upload's status against a line that reads at 9600 baud.

#include "commandline.h"
#include "hexgen.h"
#include "instrumentreader.h"
#include "linechecks.h"
#include "portupload.h"
#include "report.h"
#include "terminaldialogs.h"
#include "uploadstatus.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

using Command = CommandLine::Command;
using Kind = Outcome::Kind;
Q_DECLARE_METATYPE(Command)
Q_DECLARE_METATYPE(Kind)

namespace {

const QString ReadErrorText =
    QStringLiteral("There was an error reading /x/f.hex.\r\n\r\nPlease refer to the following description: "
                   "The serial line on COM3 (/dev/pts/4) failed: Input/output error. Error number is: 8020");

} // namespace

class TestCli : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void comNumbers_data();
    void comNumbers();
    void readErrorIsRetriedThenCancelled();
    void yesNoBoxes_data();
    void yesNoBoxes();
    void verdictBoxes();
    void exitStatusOfSeveral_data();
    void exitStatusOfSeveral();
    void printableEscapesControlCharacters();
    void jsonLinesParseInOrder();
    void lastLine_data();
    void lastLine();
    void statusFollowsTheLine();
};

void TestCli::parse_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Command>("command");
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<int>("retries");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("error"); // a part of the usage error

    const QStringList none;
    QTest::newRow("nothing: the window") << none << Command::Window << none << 0 << false << ""
                                         << "";
    QTest::newRow("window system option")
        << QStringList{"-platform", "offscreen"} << Command::Window << none << 0 << false << ""
        << "";
    QTest::newRow("help") << QStringList{"--help"} << Command::Help << none << 0 << false << ""
                          << "";
    QTest::newRow("help after a command")
        << QStringList{"upload", "-h"} << Command::Help << none << 0 << false << ""
        << "";
    QTest::newRow("version") << QStringList{"ports", "--version"} << Command::Version << none << 0 << false
                             << ""
                             << "";
    QTest::newRow("ports") << QStringList{"ports"} << Command::Ports << none << 0 << false << ""
                           << "";
    QTest::newRow("ports with an argument")
        << QStringList{"ports", "x"} << Command::Usage << none << 0 << false << ""
        << "no arguments";
    QTest::newRow("unknown command") << QStringList{"uplaod", "f.hex"} << Command::Usage << none << 0 << false
                                     << ""
                                     << "\"uplaod\" is not a command";
    QTest::newRow("upload, everything")
        << QStringList{"upload",    "--port", "COM3",   "--port=/tmp/instrument",
                       "--retries", "2",      "--json", "f.hex"}
        << Command::Upload << QStringList{"COM3", "/tmp/instrument"} << 2 << true << "f.hex"
        << "";
    QTest::newRow("upload, file first") << QStringList{"upload", "f.hex", "--port", "3"} << Command::Upload
                                        << QStringList{"3"} << 0 << false << "f.hex"
                                        << "";
    QTest::newRow("upload, no port") << QStringList{"upload", "f.hex"} << Command::Upload << none << 0
                                     << false << "f.hex"
                                     << "";
    QTest::newRow("a file named like an option")
        << QStringList{"upload", "--", "--help"} << Command::Upload << none << 0 << false << "--help"
        << "";
    QTest::newRow("no file") << QStringList{"upload", "--port", "3"} << Command::Usage << none << 0 << false
                             << ""
                             << "needs the file";
    QTest::newRow("two files") << QStringList{"upload", "a.hex", "b.hex"} << Command::Usage << none << 0
                               << false << ""
                               << "one file";
    QTest::newRow("empty file name") << QStringList{"upload", ""} << Command::Usage << none << 0 << false
                                     << ""
                                     << "empty";
    QTest::newRow("unknown option") << QStringList{"upload", "--baud", "f.hex"} << Command::Usage << none << 0
                                    << false << ""
                                    << "baud";
    QTest::newRow("port without value")
        << QStringList{"upload", "f.hex", "--port"} << Command::Usage << none << 0 << false << ""
        << "port";
    QTest::newRow("port neither number nor path")
        << QStringList{"upload", "--port", "ttyUSB0", "f.hex"} << Command::Usage << none << 0 << false << ""
        << "\"ttyUSB0\" is neither";
    QTest::newRow("retries not a number")
        << QStringList{"upload", "--retries", "two", "f.hex"} << Command::Usage << none << 0 << false << ""
        << "\"two\"";
    QTest::newRow("retries negative")
        << QStringList{"upload", "--retries=-1", "f.hex"} << Command::Usage << none << 0 << false << ""
        << "\"-1\"";
}

void TestCli::parse() {
    QFETCH(QStringList, arguments);
    QFETCH(Command, command);
    QFETCH(QStringList, ports);
    QFETCH(int, retries);
    QFETCH(bool, json);
    QFETCH(QString, file);
    QFETCH(QString, error);

    const CommandLine line = parseCommandLine(arguments);
    QCOMPARE(line.command, command);
    QVERIFY2(line.error.contains(error), qPrintable(line.error));
    QCOMPARE(line.error.isEmpty(), error.isEmpty());
    QCOMPARE(line.ports, ports);
    QCOMPARE(line.retries, retries);
    QCOMPARE(line.json, json);
    QCOMPARE(line.file, file);
}

void TestCli::comNumbers_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("number");

    QTest::newRow("COM3") << "COM3" << 3;
    QTest::newRow("com12") << "com12" << 12;
    QTest::newRow("bare number") << "7" << 7;
    QTest::newRow("leading zeros") << "COM007" << 7;
    QTest::newRow("largest") << "COM32767" << 32767;
    QTest::newRow("too large") << "COM32768" << 0;
    QTest::newRow("zero") << "COM0" << 0;
    QTest::newRow("no digits") << "COM" << 0;
    QTest::newRow("blank inside") << "COM 3" << 0;
    QTest::newRow("sign") << "+3" << 0;
    QTest::newRow("trailing text") << "3a" << 0;
    QTest::newRow("a path") << "/tmp/instrument" << 0;
}

void TestCli::comNumbers() {
    QFETCH(QString, text);
    QFETCH(int, number);
    QCOMPARE(int(comNumber(text)), number);
}

void TestCli::readErrorIsRetriedThenCancelled() {
    TerminalDialogs dialogs(QStringLiteral("/x/f.hex"), {2, false});
    QStringList said;
    int pauses = 0;
    dialogs.onMessage = [&](const QString &text) { said << text; };
    dialogs.beforeRetry = [&] {
        ++pauses;
        return true;
    };
    QCOMPARE(dialogs.getOpenFileName({}), QStringLiteral("/x/f.hex"));
    QList<int> answers;
    for (int i = 0; i < 3; ++i)
        answers << dialogs.messageBox(ReadErrorText, QStringLiteral("ERROR"), Dialogs::Warning,
                                      Dialogs::RetryCancel);
    QCOMPARE(answers, (QList<int>{Dialogs::vbRetry, Dialogs::vbRetry, Dialogs::vbCancel}));
    QCOMPARE(pauses, 2);
    QCOMPARE(dialogs.retriesUsed(), 2);
    QCOMPARE(dialogs.failureNumber(), 8020);
    QCOMPARE(dialogs.failureDescription(),
             QStringLiteral("The serial line on COM3 (/dev/pts/4) failed: Input/output error."));
    // The box's text on one line, as the last line will say it.
    QCOMPARE(
        dialogs.failureMessage(),
        QStringLiteral("There was an error reading /x/f.hex. Please refer to the following description: "
                       "The serial line on COM3 (/dev/pts/4) failed: Input/output error. Error number is: "
                       "8020"));
    QCOMPARE(said.count(dialogs.failureMessage()), 3);
    QVERIFY(said.contains(QStringLiteral("Retry 2 of 2.")));

    // Stopped (interrupted): no more retries, and no file for a download that has not chosen one.
    TerminalDialogs stopped(QStringLiteral("/x/f.hex"), {5, true});
    stopped.stop();
    QCOMPARE(
        stopped.messageBox(ReadErrorText, QStringLiteral("ERROR"), Dialogs::Warning, Dialogs::RetryCancel),
        int(Dialogs::vbCancel));
    QCOMPARE(stopped.getOpenFileName({}), QString());
}

void TestCli::yesNoBoxes_data() {
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("force");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<int>("buttons");

    // The File Check box has No as its default button.
    QTest::newRow("file check") << "File Check" << false << int(Dialogs::vbNo) << true
                                << int(Dialogs::YesNoDefaultNo);
    QTest::newRow("file check, --force")
        << "File Check" << true << int(Dialogs::vbYes) << false << int(Dialogs::YesNoDefaultNo);
    QTest::newRow("another question, --force")
        << "Shutdown" << true << int(Dialogs::vbNo) << false << int(Dialogs::YesNo);
}

void TestCli::yesNoBoxes() {
    QFETCH(QString, caption);
    QFETCH(bool, force);
    QFETCH(int, answer);
    QFETCH(bool, refused);
    QFETCH(int, buttons);

    TerminalDialogs dialogs(QStringLiteral("/x/f.hex"), {0, force});
    QStringList said;
    dialogs.onMessage = [&](const QString &text) { said << text; };
    QCOMPARE(dialogs.messageBox(QStringLiteral("Line 3 is not Intel HEX.\r\nSend it anyway?"), caption,
                                Dialogs::Question, Dialogs::Buttons(buttons)),
             answer);
    QCOMPARE(dialogs.fileCheckRefused(), refused);
    QCOMPARE(said.value(0), QStringLiteral("Line 3 is not Intel HEX. Send it anyway?"));
    if (refused)
        QCOMPARE(dialogs.fileCheckMessage(), said.value(0));
}

void TestCli::verdictBoxes() {
    TerminalDialogs dialogs(QStringLiteral("/x/f.hex"), {});
    QCOMPARE(dialogs.verdict(), TerminalDialogs::Verdict::None);
    QCOMPARE(dialogs.messageBox(QStringLiteral("The upload was unsuccessful."),
                                QStringLiteral("Upload Error"), Dialogs::Error, Dialogs::OkOnly),
             int(Dialogs::vbOK));
    QCOMPARE(dialogs.verdict(), TerminalDialogs::Verdict::Rejected);
    dialogs.messageBox(QStringLiteral("The upload was successful.  Please turn machine off and back on."),
                       QStringLiteral("Upload Complete"), Dialogs::Information, Dialogs::OkOnly);
    QCOMPARE(dialogs.verdict(), TerminalDialogs::Verdict::Accepted);
    // The two blanks are the window's.
    QCOMPARE(dialogs.verdictMessage(),
             QStringLiteral("The upload was successful.  Please turn machine off and back on."));
    QVERIFY(!dialogs.noFile());
    dialogs.messageBox(QStringLiteral("No file will be downloaded."), QStringLiteral("File Download"),
                       Dialogs::Warning, Dialogs::OkOnly);
    QVERIFY(dialogs.noFile());
}

void TestCli::exitStatusOfSeveral_data() {
    QTest::addColumn<QList<Kind>>("kinds");
    QTest::addColumn<int>("status");

    QTest::newRow("all accepted") << QList<Kind>{Kind::Accepted, Kind::Accepted} << 0;
    QTest::newRow("one rejected") << QList<Kind>{Kind::Accepted, Kind::Rejected} << 1;
    QTest::newRow("a port over a rejection") << QList<Kind>{Kind::Rejected, Kind::PortFailed} << 3;
    QTest::newRow("the file over a port") << QList<Kind>{Kind::FileFailed, Kind::PortFailed} << 4;
    QTest::newRow("interrupted over all") << QList<Kind>{Kind::FileFailed, Kind::Interrupted} << 130;
    QTest::newRow("never ended") << QList<Kind>{Kind::Accepted, Kind::Running} << 3;
}

void TestCli::exitStatusOfSeveral() {
    QFETCH(QList<Kind>, kinds);
    QFETCH(int, status);
    QCOMPARE(exitStatus(kinds), status);
    QCOMPARE(failureKind(8021), Kind::PortFailed);
    QCOMPARE(failureKind(53), Kind::FileFailed);
    QCOMPARE(failureKind(6), Kind::FileFailed);
}

void TestCli::printableEscapesControlCharacters() {
    QCOMPARE(Report::printable(QStringLiteral("V1.0")), QStringLiteral("V1.0"));
    QCOMPARE(Report::printable(QString::fromLatin1("E\x1b[2Jx\x7f\x9b\xe9")),
             QString::fromLatin1("E\\x1b[2Jx\\x7f\\x9b\xe9"));
}

void TestCli::jsonLinesParseInOrder() {
    UploadStatus status;
    status.port = QStringLiteral("/dev/serial/by-id/usb-\"odd\"\\name");
    status.device = status.port;
    status.reply = QString::fromLatin1("V1.0\x01\xe9");
    status.outcome = {Kind::Accepted, 0, QStringLiteral("The upload was successful.")};
    status.elapsedMs = 18432;
    const QByteArray line = Report::endEvent(status);
    QVERIFY(line.startsWith("{\"event\":\"verdict\",\"port\":"));
    QVERIFY(line.endsWith("}\n"));
    QCOMPARE(line.count('\n'), 1);
    QJsonParseError error{};
    const QJsonObject object = QJsonDocument::fromJson(line, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(object.value(QStringLiteral("port")).toString(), status.port);
    QCOMPARE(object.value(QStringLiteral("reply")).toString(), status.reply);
    QCOMPARE(object.value(QStringLiteral("accepted")).toBool(), true);
    QCOMPARE(object.value(QStringLiteral("seconds")).toDouble(), 18.432);
    QCOMPARE(object.value(QStringLiteral("exit")).toInt(), 0);

    status.outcome = {Kind::PortFailed, 8021, QStringLiteral("Stalled.")};
    const QJsonObject failure = QJsonDocument::fromJson(Report::endEvent(status)).object();
    QCOMPARE(failure.value(QStringLiteral("event")).toString(), QStringLiteral("failure"));
    QCOMPARE(failure.value(QStringLiteral("number")).toInt(), 8021);
    QCOMPARE(failure.value(QStringLiteral("exit")).toInt(), 3);
}

void TestCli::lastLine_data() {
    QTest::addColumn<QList<Kind>>("kinds");
    QTest::addColumn<QString>("line");

    QTest::newRow("one port says it itself") << QList<Kind>{Kind::Rejected} << "The upload was unsuccessful.";
    QTest::newRow("all accepted") << QList<Kind>{Kind::Accepted, Kind::Accepted}
                                  << "The upload was successful on all 2 instruments.  Please turn them off "
                                     "and back on.";
    QTest::newRow("some not") << QList<Kind>{Kind::Accepted, Kind::Rejected, Kind::PortFailed}
                              << "The upload was unsuccessful on 2 of 3 instruments: COM2, COM3.";
    QTest::newRow("interrupted") << QList<Kind>{Kind::Accepted, Kind::Interrupted}
                                 << "Interrupted: every port was closed; 1 of 2 uploads had been accepted.";
}

void TestCli::lastLine() {
    QFETCH(QList<Kind>, kinds);
    QFETCH(QString, line);
    QList<UploadStatus> uploads;
    for (const Kind kind : kinds) {
        UploadStatus status;
        status.port = QStringLiteral("COM%1").arg(uploads.size() + 1);
        status.outcome = {kind, 0, QStringLiteral("The upload was unsuccessful.")};
        uploads << status;
    }
    QCOMPARE(Report::lastLine(uploads), line);
}

// What the progress says against a line that reads like 9600 baud: the characters the line carried
// only grow and end at the file's size, the rate is the line's, and the time left foretells the end.
void TestCli::statusFollowsTheLine() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("firmware.hex"));
    const QByteArray file = HexGen::file(40);
    {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(file), file.size());
    }
    const MappedPty line(3);
    InstrumentReader instrument(line.pty.masterFd(), 960, InstrumentReader::replyToV("\x02V1.0\x04"));
    const PortUpload::FileFacts facts = PortUpload::FileFacts::read(path);
    QCOMPARE(facts.charactersBefore.size(), 42);
    QCOMPARE(facts.characters(), qint64(QByteArray(file).replace("\r\n", "").size()));

    PortUpload upload({QStringLiteral("COM3"), 3, line.pty.slavePath()}, path, facts, {});
    QList<UploadStatus> samples;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { samples << upload.status(); });
    sampler.start(100);
    upload.start();
    QTRY_VERIFY_WITH_TIMEOUT(upload.isDone(), 30000);
    sampler.stop();

    const UploadStatus end = upload.status();
    QCOMPARE(end.outcome.kind, Kind::Accepted);
    QCOMPARE(end.reply, QStringLiteral("V1.0"));
    QCOMPARE(end.charactersSent, facts.characters());
    QVERIFY(!upload.comm().PortOpen());

    qint64 sent = 0;
    QList<UploadStatus::Stage> stages;
    for (const UploadStatus &s : std::as_const(samples)) {
        if (!stages.contains(s.stage))
            stages << s.stage;
        QVERIFY2(s.charactersSent >= sent,
                 qPrintable(QStringLiteral("%1 after %2").arg(s.charactersSent).arg(sent)));
        sent = s.charactersSent;
        if (s.charactersPerSecond > 0)
            QVERIFY2(s.charactersPerSecond > 850 && s.charactersPerSecond < 1000,
                     qPrintable(QString::number(s.charactersPerSecond)));
        const double actualLeft = double(end.elapsedMs - s.elapsedMs) / 1000.0;
        QVERIFY2(qAbs(s.secondsLeft - actualLeft) < 0.6,
                 qPrintable(QStringLiteral("at %1 ms, stage %2: %3 s left, really %4 s")
                                .arg(s.elapsedMs)
                                .arg(int(s.stage))
                                .arg(s.secondsLeft)
                                .arg(actualLeft)));
    }
    QCOMPARE(stages,
             (QList<UploadStatus::Stage>{UploadStatus::Stage::Opening, UploadStatus::Stage::Sending,
                                         UploadStatus::Stage::Settling, UploadStatus::Stage::Verifying}));
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
