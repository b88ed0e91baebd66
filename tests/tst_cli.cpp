// The terminal commands' parts in this process: the command line, the answers to the upload's
// questions, the exit status, the printed texts, and one upload's status against a line that reads at
// 9600 baud.

#include "commandline.h"
#include "hexgen.h"
#include "instrumentreader.h"
#include "linechecks.h"
#include "portupload.h"
#include "preflight.h"
#include "printable.h"
#include "reasons.h"
#include "recordlog.h"
#include "report.h"
#include "uploadstatus.h"
#include "windowmodule.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

using Command = CommandLine::Command;
using Kind = Outcome::Kind;
Q_DECLARE_METATYPE(Command)
Q_DECLARE_METATYPE(CommandLine::Verbosity)
Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(ReplyVerdict)

namespace {

std::shared_ptr<const HexFile> readFile(const QTemporaryDir &dir, const QByteArray &text) {
    const QString path = dir.filePath(QStringLiteral("firmware.hex"));
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size())
        qFatal("cannot write %s", qPrintable(path));
    out.close();
    return preflight(path).file;
}

} // namespace

class TestCli : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void verbosityAndVersion_data();
    void verbosityAndVersion();
    void parseLog_data();
    void parseLog();
    void comNumbers_data();
    void comNumbers();
    void readErrorIsRetriedThenCancelled();
    void oneLine_data();
    void oneLine();
    void exitStatusOfSeveral_data();
    void exitStatusOfSeveral();
    void printableEscapesControlCharacters();
    void noTableOrMessageShowsAControlRaw();
    void windowModuleOnlyFromAbsolutePaths_data();
    void windowModuleOnlyFromAbsolutePaths();
    void programFoundWithoutProc();
    void jsonLinesParseInOrder();
    void jsonLineIsEachMemberWrittenInTurn();
    void verdictSaysWhy_data();
    void verdictSaysWhy();
    void lastLine_data();
    void lastLine();
    void statusFollowsTheLine();
    void recordIsReadFromItsEnd();
    void recordedOnPort_data();
    void recordedOnPort();
    void storedLineKeepsControlsOffTheTerminal();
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
    QTest::newRow("ports, checked") << QStringList{"ports", "--check"} << Command::Ports << none << 0 << false
                                    << ""
                                    << "";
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
    QTest::newRow("network ports") << QStringList{"upload", "--port", "rfc2217://lab-ds1:4001",
                                                  "--port=tcp://192.0.2.7:7000", "f.hex"}
                                   << Command::Upload
                                   << QStringList{"rfc2217://lab-ds1:4001", "tcp://192.0.2.7:7000"} << 0
                                   << false << "f.hex"
                                   << "";
    QTest::newRow("network port without its port number")
        << QStringList{"upload", "--port", "tcp://lab-ds1", "f.hex"} << Command::Usage << none << 0 << false
        << ""
        << "\"tcp://lab-ds1\" is not a network port this program can open";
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
    QCOMPARE(line.check, arguments.contains(QLatin1String("--check")));
}

void TestCli::verbosityAndVersion_data() {
    using V = CommandLine::Verbosity;
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Command>("command");
    QTest::addColumn<V>("verbosity");
    QTest::addColumn<QString>("file");

    QTest::newRow("neither") << QStringList{"upload", "f.hex"} << Command::Upload << V::Normal << "f.hex";
    QTest::newRow("-q") << QStringList{"upload", "-q", "f.hex"} << Command::Upload << V::Quiet << "f.hex";
    QTest::newRow("--quiet") << QStringList{"upload", "f.hex", "--quiet"} << Command::Upload << V::Quiet
                             << "f.hex";
    QTest::newRow("-v") << QStringList{"upload", "-v", "f.hex"} << Command::Upload << V::Verbose << "f.hex";
    QTest::newRow("--verbose") << QStringList{"upload", "--verbose", "--json", "f.hex"} << Command::Upload
                               << V::Verbose << "f.hex";
    QTest::newRow("-q and -v") << QStringList{"upload", "-q", "-v", "f.hex"} << Command::Usage << V::Normal
                               << "";
    QTest::newRow("-V alone") << QStringList{"-V"} << Command::Version << V::Normal << "";
    QTest::newRow("-V after a command")
        << QStringList{"upload", "-V", "f.hex"} << Command::Version << V::Normal << "";
    QTest::newRow("a file named -V") << QStringList{"upload", "--", "-V"} << Command::Upload << V::Normal
                                     << "-V";
}

// -q and -v belong to upload; -V is --version everywhere, never the window.
void TestCli::verbosityAndVersion() {
    QFETCH(QStringList, arguments);
    QFETCH(Command, command);
    QFETCH(CommandLine::Verbosity, verbosity);
    QFETCH(QString, file);

    const CommandLine line = parseCommandLine(arguments);
    QCOMPARE(line.command, command);
    QCOMPARE(line.verbosity, verbosity);
    QCOMPARE(line.file, file);
    if (command == Command::Usage)
        QVERIFY2(line.error.contains(QLatin1String("-q and -v")), qPrintable(line.error));
}

void TestCli::parseLog_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("count"); // 0: a usage error
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("error"); // a part of the usage error

    QTest::newRow("the last 20") << QStringList{"log"} << 20 << "" << false << "";
    QTest::newRow("everything") << QStringList{"log", "-n", "5", "--port", "COM3", "--json"} << 5 << "COM3"
                                << true << "";
    QTest::newRow("a path") << QStringList{"log", "--port=/dev/ttyUSB0"} << 20 << "/dev/ttyUSB0" << false
                            << "";
    QTest::newRow("n zero") << QStringList{"log", "-n", "0"} << 0 << "" << false << "\"0\"";
    QTest::newRow("n not a number") << QStringList{"log", "-n", "all"} << 0 << "" << false << "\"all\"";
    QTest::newRow("an argument") << QStringList{"log", "COM3"} << 0 << "" << false << "no arguments";
    QTest::newRow("an unknown option") << QStringList{"log", "--since", "May"} << 0 << "" << false << "since";
    QTest::newRow("not a command") << QStringList{"logs"} << 0 << "" << false << "upload, ports or log";
}

void TestCli::parseLog() {
    QFETCH(QStringList, arguments);
    QFETCH(int, count);
    QFETCH(QString, port);
    QFETCH(bool, json);
    QFETCH(QString, error);

    const CommandLine line = parseCommandLine(arguments);
    QCOMPARE(line.command, count ? Command::Log : Command::Usage);
    QVERIFY2(line.error.contains(error), qPrintable(line.error));
    QCOMPARE(line.error.isEmpty(), error.isEmpty());
    if (!count)
        return;
    QCOMPARE(line.count, count);
    QCOMPARE(line.port, port);
    QCOMPARE(line.json, json);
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

// A line that fails mid-stream: the read-error box said each time (as an error), Retry as often as
// allowed with a pause, then Cancel; the port's outcome is the failure.
void TestCli::readErrorIsRetriedThenCancelled() {
    QTemporaryDir dir;
    const auto file = readFile(dir, HexGen::file(40));
    QVERIFY(file);
    std::optional<MappedPty> line(std::in_place, 3);
    std::optional<InstrumentReader> instrument(std::in_place, line->pty.masterFd(), 960);

    PortUpload upload({QStringLiteral("COM3"), Port::com(3), line->pty.slavePath()}, file, 2);
    upload.setRetryPauseMs(10);
    QStringList said;
    QStringList errors; // what -q keeps
    QObject::connect(&upload, &PortUpload::message, [&](const QString &text, bool error) {
        said << Report::oneLine(text);
        if (error)
            errors << said.constLast();
    });
    QObject::connect(&upload.upload(), &Upload::progressed, [&](const Upload::Progress &progress) {
        // The cable is pulled as the third line goes out, for good.
        if (progress.line == 3 && instrument) {
            instrument.reset();
            line.reset();
        }
    });
    upload.start();
    QTRY_VERIFY_WITH_TIMEOUT(upload.isDone(), 20000);

    const UploadStatus end = upload.status();
    QCOMPARE(end.outcome.kind, Kind::PortFailed);
    QCOMPARE(end.outcome.number, 8020);
    const QString failure = end.outcome.message;
    QVERIFY2(failure.startsWith(QStringLiteral("There was an error reading ") + file->path +
                                QStringLiteral(". Please refer to the following description: The serial "
                                               "line on COM3 (")),
             qPrintable(failure));
    QVERIFY2(failure.endsWith(QLatin1String(" Error number is: 8020")), qPrintable(failure));
    QCOMPARE(said.count(failure), 3);
    QCOMPARE(errors, QStringList(3, failure));
    QVERIFY(said.indexOf(QStringLiteral("Retry 1 of 2.")) > said.indexOf(failure));
    QVERIFY(said.contains(QStringLiteral("Retry 2 of 2.")));
    QVERIFY(!said.contains(QStringLiteral("Retry 3 of 2.")));
    QVERIFY(!upload.upload().comm().PortOpen());
}

void TestCli::oneLine_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("line");

    QTest::newRow("CR LF pairs, doubled") << "There was an error reading f.hex.\r\n\r\nPlease refer to"
                                          << "There was an error reading f.hex. Please refer to";
    QTest::newRow("lone CR and LF") << "a\rb\nc"
                                    << "a b c";
    QTest::newRow("line ends at both ends") << "\r\nNo COM PORT was detected.  \r\n"
                                            << "No COM PORT was detected.";
    QTest::newRow("none") << "The upload was unsuccessful."
                          << "The upload was unsuccessful.";
}

void TestCli::oneLine() {
    QFETCH(QString, box);
    QFETCH(QString, line);
    QCOMPARE(Report::oneLine(box), line);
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

// Text from outside, generated from ordinary letters, control characters and the Unicode bidirectional
// controls, in a reply and a file name: neither the upload's table and JSON, nor the record's line, table
// and JSON, nor the verdict's reason shows any of them raw, and the JSON still means the same.
void TestCli::noTableOrMessageShowsAControlRaw() {
    const auto hidden = [](char32_t u) {
        return u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0) || (u >= 0x202A && u <= 0x202E) ||
               (u >= 0x2066 && u <= 0x2069);
    };
    const auto raw = [&](const QString &text) {
        for (const char32_t u : text.toUcs4()) {
            if (hidden(u) && u != '\n')
                return QStringLiteral("U+%1 in %2").arg(uint(u), 4, 16, QLatin1Char('0')).arg(text);
        }
        return QString();
    };
    const char16_t pool[] = {u'a',   u'V',   u'1',   u'.',   u' ',   u'\u00e9', 0x1b,   0x07,
                             0x0d,   0x7f,   0x85,   0x9b,   0x202a, 0x202b,    0x202c, 0x202d,
                             0x202e, 0x2066, 0x2067, 0x2068, 0x2069, 0x200f};
    QRandomGenerator random(2066);
    for (int round = 0; round < 300; ++round) {
        QString reply;
        QString name;
        for (int i = 0; i < 1 + random.bounded(12); ++i)
            reply += QChar(pool[random.bounded(int(std::size(pool)))]);
        for (int i = 0; i < 1 + random.bounded(12); ++i)
            name += QChar(pool[random.bounded(int(std::size(pool)))]);
        const QString file = QStringLiteral("/srv/fw/") + name + QStringLiteral(".hex");

        UploadStatus status;
        status.port = QStringLiteral("COM5");
        status.device = QStringLiteral("/dev/ttyUSB0");
        status.reply = reply;
        status.outcome = {Kind::Rejected, 0, QStringLiteral("The upload was unsuccessful.")};
        const QString table = Report::table({status});
        QVERIFY2(raw(table).isEmpty(), qPrintable(raw(table)));
        for (const QByteArray &json : {Report::endEvent(status), Report::startEvent(status, file)}) {
            QVERIFY2(raw(QString::fromUtf8(json)).isEmpty(), qPrintable(raw(QString::fromUtf8(json))));
            QVERIFY(!QJsonDocument::fromJson(json).isNull());
        }
        QCOMPARE(QJsonDocument::fromJson(Report::endEvent(status))
                     .object()
                     .value(QStringLiteral("reply"))
                     .toString(),
                 reply);

        Upload::Verdict verdict;
        verdict.reply = reply;
        verdict.reason = ReplyVerdict::Rejected;
        const QString reason = UploadTexts::verdictReason(verdict);
        QVERIFY2(raw(reason).isEmpty(), qPrintable(raw(reason)));

        RecordEntry entry;
        entry.started = QDateTime(QDate(2024, 5, 2), QTime(9, 14), Qt::UTC);
        entry.ended = entry.started.addSecs(18);
        entry.port = QStringLiteral("COM5");
        entry.file = file;
        entry.outcome = QStringLiteral("not accepted");
        entry.why = QStringLiteral("rejected");
        entry.reply = reply;
        const QByteArray line = entry.toJsonLine();
        QVERIFY2(raw(QString::fromUtf8(line.chopped(1))).isEmpty(), line.constData());
        const std::optional<RecordEntry> back = RecordEntry::fromJson(line.chopped(1));
        QVERIFY(back);
        QCOMPARE(back->reply, entry.reply);
        QCOMPARE(back->file, entry.file);
        const QString shown = recordTable({{line.chopped(1), *back}});
        QVERIFY2(raw(shown).isEmpty(), qPrintable(raw(shown)));
        // A line written by hand, with the controls raw in it.
        QJsonObject object = QJsonDocument::fromJson(line).object();
        const QByteArray edited = QJsonDocument(object).toJson(QJsonDocument::Compact);
        const QByteArray printed = printableJsonLine(edited);
        QVERIFY2(raw(QString::fromUtf8(printed)).isEmpty(), printed.constData());
        QCOMPARE(QJsonDocument::fromJson(printed).object(), object);
    }
}

void TestCli::windowModuleOnlyFromAbsolutePaths_data() {
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("besideInstalled");
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QStringList>("paths");

    const QString name = QStringLiteral("corvane-window.so");
    const QString relative = QStringLiteral("../lib/corvane/corvane-window.so");
    const QString installed = QStringLiteral("/usr/lib/x86_64-linux-gnu/corvane/corvane-window.so");
    QTest::newRow("installed") << "/usr/bin/corvane" << relative << installed
                               << QStringList{"/usr/bin/corvane-window.so", "/usr/bin/" + relative,
                                              installed};
    QTest::newRow("a build folder") << "/home/anna/corvane/build/corvane" << relative << installed
                                    << QStringList{"/home/anna/corvane/build/" + name,
                                                   "/home/anna/corvane/build/" + relative, installed};
    // Where the program is not known, nothing relative to the working directory or for the library
    // search path: only where the build put it.
    QTest::newRow("unknown") << "" << relative << installed << QStringList{installed};
    QTest::newRow("only a name") << "corvane" << relative << installed << QStringList{installed};
    QTest::newRow("a relative path") << "bin/corvane" << relative << installed << QStringList{installed};
    QTest::newRow("an installed path that is not absolute")
        << "" << relative << "lib/corvane/corvane-window.so" << QStringList{};
}

void TestCli::windowModuleOnlyFromAbsolutePaths() {
    QFETCH(QString, executable);
    QFETCH(QString, besideInstalled);
    QFETCH(QString, installed);
    QFETCH(QStringList, paths);
    QStringList got;
    for (const std::string &path :
         WindowModule::candidates(executable.toStdString(), "corvane-window.so",
                                  besideInstalled.toUtf8().constData(), installed.toUtf8().constData()))
        got << QString::fromStdString(path);
    QCOMPARE(got, paths);
}

// Where /proc is not there, the program still knows where it is: from how it was started, made absolute.
void TestCli::programFoundWithoutProc() {
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    QCOMPARE(QString::fromStdString(WindowModule::executablePath()), self);
#ifdef Q_OS_LINUX
    QCOMPARE(QString::fromStdString(WindowModule::executablePath("/nonexistent/proc/self/exe")), self);
#endif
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

// However the keys and values are made (quotes, backslashes, commas, colons, brackets, control characters,
// text beyond ASCII, numbers, null), a line is exactly the members written one by one in their order, with
// the controls a reader should never see raw escaped.
void TestCli::jsonLineIsEachMemberWrittenInTurn() {
    const auto alone = [](const QJsonValue &value) {
        const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        return array.mid(1, array.size() - 2);
    };
    // Lone halves of a surrogate pair too: a reply's bytes beyond ASCII can make them.
    // The C1 and bidirectional controls too, which the line writes as escapes.
    const QString alphabet =
        QString::fromUtf8("ab\"\\,:[]{} \t\n\x01\x1f\x7f\u0085\u00e9\u202e\u2066\u20ac\U0001F600/") +
        QChar(0xD800) + QChar(0xDC01);
    QRandomGenerator random(20260); // seeded: a failure repeats
    for (int run = 0; run < 500; ++run) {
        const auto text = [&] {
            QString out;
            for (int n = int(random.bounded(8)); n > 0; --n)
                out += alphabet.at(int(random.bounded(alphabet.size())));
            return out;
        };
        QList<QPair<QString, QJsonValue>> members;
        for (int n = int(random.bounded(1, 12)); n > 0; --n) {
            QJsonValue value;
            switch (random.bounded(5)) {
            case 0:
                value = text();
                break;
            case 1:
                value = double(random.bounded(-1000000, 1000000)) / 1000.0;
                break;
            case 2:
                value = qint64(random.bounded(1 << 30)) << random.bounded(34);
                break;
            case 3:
                value = random.bounded(2) == 1;
                break;
            default:
                break; // null
            }
            members.append({QString::number(n) + text(), value});
        }
        QByteArray expected = "{";
        for (const auto &[key, value] : members) {
            if (expected.size() > 1)
                expected += ',';
            expected += alone(key) + ':' + alone(value);
        }
        expected = Printable::escapedJson(expected) + "}\n";
        QCOMPARE(Report::jsonLine(members), expected);
    }
}

void TestCli::verdictSaysWhy_data() {
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<ReplyVerdict>("reason");
    QTest::addColumn<QString>("word"); // the table's VERDICT
    QTest::addColumn<QString>("json"); // the verdict event's reason

    QTest::newRow("accepted") << Kind::Accepted << ReplyVerdict::Accepted << "accepted"
                              << "accepted";
    QTest::newRow("rejected") << Kind::Rejected << ReplyVerdict::Rejected << "not accepted (rejected)"
                              << "rejected";
    QTest::newRow("silent") << Kind::Rejected << ReplyVerdict::NoReply << "not accepted (no answer)"
                            << "no answer";
    QTest::newRow("loopback plug") << Kind::Rejected << ReplyVerdict::OnlyEcho << "not accepted (echo only)"
                                   << "echo only";
}

// A silent instrument, an echoing line and a rejection read apart, in the table and in the JSON.
void TestCli::verdictSaysWhy() {
    QFETCH(Kind, kind);
    QFETCH(ReplyVerdict, reason);
    QFETCH(QString, word);
    QFETCH(QString, json);

    UploadStatus status;
    status.port = QStringLiteral("COM5");
    status.device = QStringLiteral("/dev/pts/9");
    status.outcome.kind = kind;
    status.outcome.reason = reason;
    QCOMPARE(Report::verdictWord(status.outcome), word);
    const QStringList table = Report::table({status}).split(QLatin1Char('\n'));
    QVERIFY2(table.value(1).startsWith(QStringLiteral("COM5  /dev/pts/9  ") + word + QStringLiteral("  ")),
             qPrintable(table.join(QLatin1Char('\n'))));
    const QJsonObject event = QJsonDocument::fromJson(Report::endEvent(status)).object();
    QCOMPARE(event.value(QStringLiteral("event")).toString(), QStringLiteral("verdict"));
    QCOMPARE(event.value(QStringLiteral("reason")).toString(), json);
}

// 3,000 uploads over two files, far more than one block, one line damaged: the last N come back newest
// last across the two files; the damaged line is named by its file and line; a line with no end in
// sight is skipped without being held.
void TestCli::recordIsReadFromItsEnd() {
    QTemporaryDir dir;
    const RecordFile record(dir.filePath(QStringLiteral("uploads.jsonl")));
    const auto line = [](int n) {
        RecordEntry entry;
        entry.started = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC).addSecs(n);
        entry.ended = entry.started;
        entry.port = QStringLiteral("COM%1").arg(n % 4 + 1);
        entry.com = n % 4 + 1;
        entry.outcome = QStringLiteral("accepted");
        entry.file = QStringLiteral("/srv/fw/%1.hex").arg(n);
        return entry.toJsonLine();
    };
    const auto write = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    QByteArray older;
    for (int n = 0; n < 1500; ++n)
        older += line(n);
    QByteArray newer;
    for (int n = 1500; n < 3000; ++n)
        newer += n == 2000 ? QByteArray("{\"started\": oops}\n") : line(n);
    QVERIFY(write(record.generations()[1], older));
    QVERIFY(write(record.generations()[0], newer));

    const RecordLog log = readRecordLog(record, 2500);
    QVERIFY(log.errors.isEmpty());
    QCOMPARE(log.lines.size(), 2500);
    QCOMPARE(log.lines.constFirst().entry.file, QStringLiteral("/srv/fw/499.hex"));
    QCOMPARE(log.lines.constLast().entry.file, QStringLiteral("/srv/fw/2999.hex"));
    QCOMPARE(log.lines.constLast().stored, line(2999).chopped(1));
    for (qsizetype i = 1; i < log.lines.size(); ++i)
        QVERIFY(log.lines[i - 1].entry.started < log.lines[i].entry.started);
    QCOMPARE(log.notes.size(), 1);
    QVERIFY2(log.notes[0].startsWith(record.path() + QStringLiteral(", line 501: not JSON")),
             qPrintable(log.notes[0]));

    // Only those wanted, still the last ones.
    const RecordLog com2 = readRecordLog(record, 3, [](const RecordEntry &e) { return e.com == 2; });
    QCOMPARE(com2.lines.size(), 3);
    QCOMPARE(com2.lines[0].entry.file, QStringLiteral("/srv/fw/2989.hex"));
    QCOMPARE(com2.lines[2].entry.file, QStringLiteral("/srv/fw/2997.hex"));
    QVERIFY(com2.notes.isEmpty());

    // Two megabytes without a line feed, between two good lines: skipped, the good ones read.
    QVERIFY(write(record.path(), line(1) + QByteArray(2 * 1024 * 1024, 'x') + '\n' + line(2)));
    QVERIFY(QFile::remove(record.generations()[1]));
    const RecordLog damaged = readRecordLog(record, 20);
    QCOMPARE(damaged.lines.size(), 2);
    QCOMPARE(damaged.notes.size(), 1);
    QVERIFY2(damaged.notes[0].endsWith(QLatin1String(", line 2: longer than 1 MB")),
             qPrintable(damaged.notes[0]));
}

void TestCli::recordedOnPort_data() {
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<bool>("match");

    QTest::newRow("COM3 for 3") << "COM3"
                                << "3" << true;
    QTest::newRow("COM3 for com3") << "COM3"
                                   << "com3" << true;
    QTest::newRow("COM3 for COM13") << "COM3"
                                    << "COM13" << false;
    QTest::newRow("COM3 by its device") << "COM3"
                                        << "/dev/ttyUSB3" << true;
    QTest::newRow("a path") << "/dev/ttyACM0"
                            << "/dev/ttyACM0" << true;
    QTest::newRow("a path for a number") << "/dev/ttyACM0"
                                         << "3" << false;
}

void TestCli::recordedOnPort() {
    QFETCH(QString, port);
    QFETCH(QString, asked);
    QFETCH(bool, match);
    RecordEntry entry;
    entry.port = port;
    entry.com = port.startsWith(QLatin1String("COM")) ? port.mid(3).toInt() : 0;
    entry.address = entry.com ? QStringLiteral("/dev/ttyUSB%1").arg(entry.com) : port;
    QCOMPARE(::recordedOnPort(entry, asked), match);
}

// A line edited by hand may hold what the program never writes raw: DEL and C1 characters in its
// strings, tabs and CRs between its members. None reaches the terminal, and the JSON means the same.
void TestCli::storedLineKeepsControlsOffTheTerminal() {
    const QByteArray stored = "{\"outcome\":\"a\x7f\xc2\x9b"
                              "5m\",\t\"reply\":\"\xc3\xa9\"}\r";
    const QByteArray shown = printableJsonLine(stored);
    QCOMPARE(shown, QByteArray("{\"outcome\":\"a\\u007f\\u009b5m\", \"reply\":\"\xc3\xa9\"} "));
    QCOMPARE(QJsonDocument::fromJson(shown).object(), QJsonDocument::fromJson(stored).object());
    const QByteArray plain = "{\"outcome\":\"accepted\",\"reply\":\"V1.0\"}";
    QCOMPARE(printableJsonLine(plain), plain);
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
    const std::shared_ptr<const HexFile> facts = preflight(path).file;
    QVERIFY(facts);
    QCOMPARE(facts->lines(), 41);
    QCOMPARE(facts->characters(), qint64(QByteArray(file).replace("\r\n", "").size()));

    PortUpload upload({QStringLiteral("COM3"), Port::com(3), line.pty.slavePath()}, facts, 0);
    QList<UploadStatus> samples;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { samples << upload.status(); });
    // Samples of the upload while it runs; its end is looked at below.
    QObject::connect(&upload, &PortUpload::finished, &sampler, &QTimer::stop);
    sampler.start(100);
    upload.start();
    QTRY_VERIFY_WITH_TIMEOUT(upload.isDone(), 30000);
    sampler.stop();

    const UploadStatus end = upload.status();
    QCOMPARE(end.outcome.kind, Kind::Accepted);
    QCOMPARE(end.reply, QStringLiteral("V1.0"));
    QCOMPARE(end.charactersSent, facts->characters());
    QVERIFY(!upload.upload().comm().PortOpen());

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
