// The terminal commands' parts in this process: the command line, the answers to the upload's
// questions, the exit status, the printed texts, and one upload's status against a line that reads at
// 9600 baud.

#include "commandline.h"
#include "fakeline.h"
#include "hexgen.h"
#include "instrumentreader.h"
#include "linechecks.h"
#include "portupload.h"
#include "preflight.h"
#include "printable.h"
#include "reasons.h"
#include "recordchain.h"
#include "recordcheck.h"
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
// Qt Test carries a row's values in QVariants, so a type used in addColumn() and QFETCH() must be
// known to the meta-type system.
Q_DECLARE_METATYPE(Command)
Q_DECLARE_METATYPE(CommandLine::Verbosity)
Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(ReplyVerdict)

namespace {

// Writes the text as firmware.hex into the directory and returns what preflight() made of it. That
// may be null, so callers check it before they upload. A short write ends the whole run with
// qFatal(), since a helper that returns a value cannot use QVERIFY. A second call with the same
// directory overwrites the first file.
std::shared_ptr<const HexFile> readFile(const QTemporaryDir &dir, const QByteArray &text) {
    const QString path = dir.filePath(QStringLiteral("firmware.hex"));
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size())
        qFatal("cannot write %s", qPrintable(path));
    out.close();
    return preflight(path).file;
}

} // namespace

// Qt Test runs the private slots in the order they stand here. A slot whose name ends in _data is
// not a test itself: it is called first, and the slot of the same name without the ending runs
// once for each row it made. A failed check returns from the running slot, so what follows it in
// that row is not looked at.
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
    void liveLineWords_data();
    void liveLineWords();
    void liveLineFitsEveryWidth();
    void recordIsReadFromItsEnd();
    void recordedOnPort_data();
    void recordedOnPort();
    void storedLineKeepsControlsOffTheTerminal();
    void auditOptions_data();
    void auditOptions();
    void failuresAndRetriesAreRecorded_data();
    void failuresAndRetriesAreRecorded();
    void logFiltersTagsAndCsv();
};

// Each row is an argument list without the program's name and what the parser must make of it. An
// empty error stands for a valid line; otherwise the text is a piece of the message. A usage error
// is expected to leave ports, file and retries at their defaults, even where a good option stood
// before the mistake, as in "no file" with --port 3.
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
    // --help and --version win over a command given before them, and over its rules: upload
    // without a file would be a usage error, yet with -h it is a request for help.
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
    // contains() is true for an empty string, so this line alone would let an unexpected error
    // pass in a row that wants none. The comparison after it closes that gap: there must be an
    // error exactly when the row names one.
    QVERIFY2(line.error.contains(error), qPrintable(line.error));
    QCOMPARE(line.error.isEmpty(), error.isEmpty());
    QCOMPARE(line.ports, ports);
    QCOMPARE(line.retries, retries);
    QCOMPARE(line.json, json);
    QCOMPARE(line.file, file);
    // No column for --check: it is read off the arguments themselves, so the rows without the
    // option also prove that check stays false.
    QCOMPARE(line.check, arguments.contains(QLatin1String("--check")));
}

// -q and -v are two separate switches here, not steps on one scale. -q wins the verbosity wherever
// it stands, while -v still sets wholeBoxes; so -qv and -vq both give Quiet with whole boxes, and
// -v alone gives Verbose with whole boxes.
void TestCli::verbosityAndVersion_data() {
    using V = CommandLine::Verbosity;
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Command>("command");
    QTest::addColumn<V>("verbosity");
    QTest::addColumn<bool>("whole"); // every box whole
    QTest::addColumn<QString>("file");

    QTest::newRow("neither") << QStringList{"upload", "f.hex"} << Command::Upload << V::Normal << false
                             << "f.hex";
    QTest::newRow("-q") << QStringList{"upload", "-q", "f.hex"} << Command::Upload << V::Quiet << false
                        << "f.hex";
    QTest::newRow("--quiet") << QStringList{"upload", "f.hex", "--quiet"} << Command::Upload << V::Quiet
                             << false << "f.hex";
    QTest::newRow("-v") << QStringList{"upload", "-v", "f.hex"} << Command::Upload << V::Verbose << true
                        << "f.hex";
    QTest::newRow("--verbose") << QStringList{"upload", "--verbose", "--json", "f.hex"} << Command::Upload
                               << V::Verbose << true << "f.hex";
    // As curl -sv: nothing but the errors, each one whole.
    QTest::newRow("-q and -v") << QStringList{"upload", "-q", "-v", "f.hex"} << Command::Upload << V::Quiet
                               << true << "f.hex";
    QTest::newRow("-qv, grouped") << QStringList{"upload", "-qv", "f.hex"} << Command::Upload << V::Quiet
                                  << true << "f.hex";
    QTest::newRow("-vq, grouped") << QStringList{"upload", "f.hex", "-vq"} << Command::Upload << V::Quiet
                                  << true << "f.hex";
    QTest::newRow("-V alone") << QStringList{"-V"} << Command::Version << V::Normal << false << "";
    QTest::newRow("-V after a command")
        << QStringList{"upload", "-V", "f.hex"} << Command::Version << V::Normal << false << "";
    QTest::newRow("a file named -V") << QStringList{"upload", "--", "-V"} << Command::Upload << V::Normal
                                     << false << "-V";
}

// -q and -v belong to upload; -V is --version everywhere, never the window.
void TestCli::verbosityAndVersion() {
    QFETCH(QStringList, arguments);
    QFETCH(Command, command);
    QFETCH(CommandLine::Verbosity, verbosity);
    QFETCH(bool, whole);
    QFETCH(QString, file);

    const CommandLine line = parseCommandLine(arguments);
    QCOMPARE(line.command, command);
    QCOMPARE(line.verbosity, verbosity);
    QCOMPARE(line.wholeBoxes, whole);
    QCOMPARE(line.file, file);
    QVERIFY2(line.error.isEmpty(), qPrintable(line.error));
}

// A count of 0 marks a row that must end in a usage error. That cannot clash with a real count, as
// "-n 0" is itself refused: see the row "n zero". Without -n the parser fills in 20, which the
// first row and the path row expect.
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
    QTest::newRow("-n5, grouped as in other tools") << QStringList{"log", "-n5"} << 5 << "" << false << "";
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

// 0 is the answer for a text that names no COM port, so COM0 cannot be one. Valid numbers run from
// 1 to 32767, the largest signed 16-bit value; 32768 gives 0 and is neither cut nor wrapped. COM
// may be left out or written small, but a blank, a sign or trailing text spoils the number.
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
    // Both are optional so that the test can destroy them mid-upload, which is how the cable is
    // pulled. The instrument works on the master descriptor taken from line, so it is built after
    // line and must go before it. 960 characters a second is 9600 baud at ten bits a character:
    // start bit, eight data bits, stop bit.
    std::optional<MappedPty> line(std::in_place, 3);
    std::optional<InstrumentReader> instrument(std::in_place, line->pty.masterFd(), 960);

    PortUpload upload({QStringLiteral("COM3"), Port::com(3), line->pty.slavePath()}, file, 2);
    upload.setRetryPauseMs(10);
    QStringList said;
    QStringList errors; // what -q keeps
    QStringList reasons;
    QObject::connect(&upload, &PortUpload::message,
                     [&](const QString &text, const QString &reason, bool error) {
                         said << Report::oneLine(text);
                         if (error) {
                             errors << said.constLast();
                             reasons << reason;
                         }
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
    // Three boxes: the first failure and one after each of the two retries, with the same text.
    // errors holds these three and nothing else, which also proves that the "Retry 1 of 2." notes
    // are not flagged as errors.
    QCOMPARE(said.count(failure), 3);
    QCOMPARE(errors, QStringList(3, failure));
    // Each time with the window's reason: the line failed, not the file, and what Retry and Cancel do.
    for (const QString &reason : std::as_const(reasons)) {
        QVERIFY2(
            reason.startsWith(QStringLiteral("The file is fine: the line to the instrument on COM3 \u00b7 ")),
            qPrintable(reason));
        QVERIFY2(reason.contains(QLatin1String("Retry carries on from where the line stopped")),
                 qPrintable(reason));
        QVERIFY2(reason.contains(QLatin1String("press Cancel and load the file again from the start")),
                 qPrintable(reason));
    }
    // indexOf() gives -1 for a text that was never said, which is below the failure's index, so
    // this checks both that the first retry was announced and that it came after the failure.
    QVERIFY(said.indexOf(QStringLiteral("Retry 1 of 2.")) > said.indexOf(failure));
    QVERIFY(said.contains(QStringLiteral("Retry 2 of 2.")));
    QVERIFY(!said.contains(QStringLiteral("Retry 3 of 2.")));
    QVERIFY(!upload.upload().comm().PortOpen());
}

// Line ends inside a box's text would tear one message over several terminal lines. A run of them
// becomes a single blank, so the four characters CR LF CR LF in the first row leave one; at the
// start and end of the text nothing is left, not even the blanks before the last line end.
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

// Several ports share one exit status, and the worst outcome decides, in the rising order accepted
// 0, rejected 1, port failed 3, file failed 4, interrupted 130. So {Rejected, PortFailed} gives 3.
// 130 is the shells' 128 plus 2, the number of SIGINT. An upload still Running at the end counts
// as a failed port, not as success.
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
    QCOMPARE(Printable::shown(QStringLiteral("V1.0")), QStringLiteral("V1.0"));
    // fromLatin1() turns each byte into the code point of the same value, so \x9b is the C1
    // control U+009B. ESC, DEL and that control come out as a backslash, x and two hex digits;
    // \xe9, an accented letter above the C1 range, stays as it is.
    QCOMPARE(Printable::shown(QString::fromLatin1("E\x1b[2Jx\x7f\x9b\xe9")),
             QString::fromLatin1("E\\x1b[2Jx\\x7f\\x9b\xe9"));
}

// Text from outside, generated from ordinary letters, control characters and the Unicode bidirectional
// controls, in a reply and a file name: neither the upload's table and JSON, nor the record's line, table
// and JSON, nor the verdict's reason shows any of them raw, and the JSON still means the same.
void TestCli::noTableOrMessageShowsAControlRaw() {
    // C0 controls, DEL and C1 controls, then the bidirectional embeddings and overrides U+202A to
    // U+202E and the isolates U+2066 to U+2069, which can make text show in another order than it
    // is stored.
    const auto hidden = [](char32_t u) {
        return u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0) || (u >= 0x202A && u <= 0x202E) ||
               (u >= 0x2066 && u <= 0x2069);
    };
    // Returns an empty string when nothing hidden is found, or else names the first such character
    // with its text, ready for the failure message. Line feeds pass, since tables and JSON lines
    // need them to end their rows.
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
        const QString reason = UploadTexts::verdictReason(verdict, QStringLiteral("COM5 \u00b7 ttyUSB0"));
        QVERIFY2(raw(reason).isEmpty(), qPrintable(raw(reason)));

        RecordEntry entry;
        entry.started = QDateTime(QDate(2024, 5, 2), QTime(9, 14), Qt::UTC);
        entry.ended = entry.started.addSecs(18);
        entry.port = QStringLiteral("COM5");
        entry.file = file;
        entry.outcome = QStringLiteral("not accepted");
        entry.why = QStringLiteral("rejected");
        entry.reply = reply;
        // toJsonLine() ends the line with a line feed, which chopped(1) takes off before the line
        // is looked at and parsed. Reading it back must give the same reply and file name,
        // controls included.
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
        // Qt's compact writer escapes quotes, backslashes and the controls below U+0020 but writes
        // DEL, the C1 and the bidirectional controls as they are. Serialising the parsed line
        // again therefore brings back raw what toJsonLine() had escaped, and printableJsonLine()
        // has to escape it without changing the parsed object.
        const QByteArray edited = QJsonDocument(object).toJson(QJsonDocument::Compact);
        const QByteArray printed = printableJsonLine(edited);
        QVERIFY2(raw(QString::fromUtf8(printed)).isEmpty(), printed.constData());
        QCOMPARE(QJsonDocument::fromJson(printed).object(), object);
    }
}

// The paths come in this order: beside the program, at the build's relative place seen from the
// program's folder, and at the installed place. The relative part is joined as text, so
// "/usr/bin/" and "../lib/" keep the two dots. A program path that is not absolute contributes
// nothing, and an installed path that is not absolute is dropped too, which can leave the list
// empty.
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
    // canonicalFilePath() resolves symbolic links, as the kernel's /proc/self/exe link does;
    // without it the comparison would fail when the build folder is reached through a link.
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
    // The order of the members shows only in the bytes: QJsonObject sorts its keys, so nothing can
    // be told about order once the line is parsed. One line feed, at the very end, lets a reader
    // take the output line by line.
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

    // The same status with another outcome: an upload that broke off is a "failure" event with its
    // error number, where one that came to a verdict, even a rejection, is a "verdict" event.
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
    // A QJsonDocument holds an array or an object, not a bare value, so the value is written
    // inside an array and the brackets are cut off: [5] has three bytes, and mid(1, 1) leaves 5.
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
        // 0 to 7 UTF-16 units, not characters: at() may pick one half of the pair that makes
        // U+1F600, or one of the two halves added by hand, which UTF-8 text could not hold.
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
                // Up to 30 bits shifted left by at most 33 places stay below 2 to the 63, so the
                // value fits a qint64 and is never negative. The shift spreads the numbers from
                // small to very large ones.
                value = qint64(random.bounded(1 << 30)) << random.bounded(34);
                break;
            case 3:
                value = random.bounded(2) == 1;
                break;
            default:
                break; // null
            }
            // n counts down and the alphabet of text() holds no digit, so the keys are distinct
            // and do not come in sorted order. A line built from a QJsonObject would come out
            // sorted, and the comparison would catch it.
            members.append({QString::number(n) + text(), value});
        }
        QByteArray expected = "{";
        for (const auto &[key, value] : members) {
            if (expected.size() > 1)
                expected += ',';
            expected += alone(key) + ':' + alone(value);
        }
        // The escapes go in after the members are joined, over the whole text at once. That works
        // because compact JSON has such characters inside its strings only, not between its
        // members.
        expected = Printable::escapedJson(expected) + "}\n";
        QCOMPARE(Report::jsonLine(members), expected);
    }
}

// The last three rows have the same kind, Rejected; the reason alone tells a real rejection from
// silence and from a line that merely returns what was sent, as a loopback plug does. The table
// puts the reason in brackets behind the words, the JSON gives it by itself.
void TestCli::verdictSaysWhy_data() {
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<ReplyVerdict>("reason");
    QTest::addColumn<QString>("word"); // the table's VERDICT
    QTest::addColumn<QString>("json"); // the verdict event's reason

    QTest::newRow("accepted") << Kind::Accepted << ReplyVerdict::Accepted << "accepted"
                              << "accepted";
    QTest::newRow("rejected") << Kind::Rejected << ReplyVerdict::Rejected << "not accepted (rejected)"
                              << "rejected";
    QTest::newRow("silent") << Kind::Rejected << ReplyVerdict::NoReply << "not accepted (no reply)"
                            << "no reply";
    QTest::newRow("loopback plug") << Kind::Rejected << ReplyVerdict::OnlyEcho << "not accepted (only echo)"
                                   << "only echo";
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
    // Upload n starts n seconds after the first, names the file n.hex and used COM(n % 4 + 1), so
    // an entry read back tells its place in the record.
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
    // The older generation holds uploads 0 to 1499, the newer one 1500 to 2999. Upload 2000 is
    // replaced by text that is not JSON; it is the 501st line of its file, which is the number the
    // note has to give.
    QByteArray older;
    for (int n = 0; n < 1500; ++n)
        older += line(n);
    QByteArray newer;
    for (int n = 1500; n < 3000; ++n)
        newer += n == 2000 ? QByteArray("{\"started\": oops}\n") : line(n);
    QVERIFY(write(record.generations()[1], older));
    QVERIFY(write(record.generations()[0], newer));

    // The damaged line does not count towards the 2500. The newer file gives 1499 good lines, so
    // 1001 come from the older: uploads 499 to 1499. Hence 499.hex is the first and 2999.hex the
    // last, with the starting times rising all the way across the two files.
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
    // COM2 has the uploads that leave 1 when divided by 4; nearest the end these are 2997, 2993
    // and 2989. With those three found the reading stops, long before it goes back to the damaged
    // upload 2000, so there is no note this time.
    QCOMPARE(com2.lines.size(), 3);
    QCOMPARE(com2.lines[0].entry.file, QStringLiteral("/srv/fw/2989.hex"));
    QCOMPARE(com2.lines[2].entry.file, QStringLiteral("/srv/fw/2997.hex"));
    QVERIFY(com2.notes.isEmpty());

    // Two megabytes without a line feed, between two good lines: skipped, the good ones read.
    QVERIFY(write(record.path(), line(1) + QByteArray(2 * 1024 * 1024, 'x') + '\n' + line(2)));
    // The older generation has to go, or its 1500 uploads would fill the answer up to the 20 asked
    // for. What is left is one file of three lines, whose middle one is given up as longer than 1
    // MB and named in a note by its number.
    QVERIFY(QFile::remove(record.generations()[1]));
    const RecordLog damaged = readRecordLog(record, 20);
    QCOMPARE(damaged.lines.size(), 2);
    QCOMPARE(damaged.notes.size(), 1);
    QVERIFY2(damaged.notes[0].endsWith(QLatin1String(", line 2: longer than 1 MB")),
             qPrintable(damaged.notes[0]));
}

// The port can be asked for in another form than it was recorded in: by number, by COM name in
// small letters, or by the device recorded with it. A number must match whole, so COM3 is not
// found by asking for COM13.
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
    // COM3 gives com 3 and the address /dev/ttyUSB3; /dev/ttyACM0 has no COM number, so com is 0
    // and the address is the path itself.
    entry.com = port.startsWith(QLatin1String("COM")) ? port.mid(3).toInt() : 0;
    entry.address = entry.com ? QStringLiteral("/dev/ttyUSB%1").arg(entry.com) : port;
    // The leading :: is needed: inside the class the plain name means this slot, which hides the
    // function under test.
    QCOMPARE(::recordedOnPort(entry, asked), match);
}

// A line edited by hand may hold what the program never writes raw: DEL and C1 characters in its
// strings, tabs and CRs between its members. None reaches the terminal, and the JSON means the same.
void TestCli::storedLineKeepsControlsOffTheTerminal() {
    // The literal is broken after \x9b because a hex escape takes as many digits as follow: with
    // the 5 in the same literal it would read \x9b5. The bytes C2 9B are U+009B in UTF-8, and C3
    // A9 an accented e.
    const QByteArray stored = "{\"outcome\":\"a\x7f\xc2\x9b"
                              "5m\",\t\"reply\":\"\xc3\xa9\"}\r";
    const QByteArray shown = printableJsonLine(stored);
    QCOMPARE(shown, QByteArray("{\"outcome\":\"a\\u007f\\u009b5m\", \"reply\":\"\xc3\xa9\"} "));
    QCOMPARE(QJsonDocument::fromJson(shown).object(), QJsonDocument::fromJson(stored).object());
    const QByteArray plain = "{\"outcome\":\"accepted\",\"reply\":\"V1.0\"}";
    QCOMPARE(printableJsonLine(plain), plain);
}

// A single port has its own message repeated; with several, the last line sums up. Three ports
// with one accepted give "2 of 3" and the names of the two others. An interruption takes
// precedence over that form and counts the accepted uploads instead, 1 of 2.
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
        // The inner block closes the file before preflight() reads it; until then bytes could
        // still sit in QFile's buffer and not in the file.
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(file), file.size());
    }
    const MappedPty line(3);
    // The instrument takes 960 characters a second, as 9600 baud does with ten bits a character,
    // and answers with a reply framed by the bytes 02 and 04. The status must show V1.0 without
    // this frame.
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
    // Started before the upload, but a tick needs the event loop, which QTRY_VERIFY turns further
    // down; the first sample therefore already sees an upload under way.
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
        // A rate of 0 means that none is known yet. Once there is one it must lie around the
        // line's 960 characters a second.
        if (s.charactersPerSecond > 0)
            QVERIFY2(s.charactersPerSecond > 850 && s.charactersPerSecond < 1000,
                     qPrintable(QString::number(s.charactersPerSecond)));
        // What was really left is known once the upload is over: a sample at 3000 ms of one that
        // took 12000 ms had 9.0 s to go, and its forecast must lie between 8.4 and 9.6. This holds
        // from the first sample on, so the forecast has to count in the waiting and verifying
        // after the last line too.
        const double actualLeft = double(end.elapsedMs - s.elapsedMs) / 1000.0;
        QVERIFY2(qAbs(s.secondsLeft - actualLeft) < 0.6,
                 qPrintable(QStringLiteral("at %1 ms, stage %2: %3 s left, really %4 s")
                                .arg(s.elapsedMs)
                                .arg(int(s.stage))
                                .arg(s.secondsLeft)
                                .arg(actualLeft)));
    }
    // The stages in the order they first showed; none may be missing, so each has to last long
    // enough to be caught by a sample every 100 ms. Done is not among them because the finished
    // signal stops the sampler.
    QCOMPARE(stages,
             (QList<UploadStatus::Stage>{UploadStatus::Stage::Opening, UploadStatus::Stage::Sending,
                                         UploadStatus::Stage::Settling, UploadStatus::Stage::Verifying}));
}

namespace {

// A status with fixed numbers, so that the live line can be compared literally: 11 seconds left
// read as 0:11 and 17900 ms as 17.9 s. The outcome is filled in whatever the stage, though the
// line shows it only at Done.
UploadStatus liveStatus(UploadStatus::Stage stage, const QString &port = QStringLiteral("COM5"),
                        const QString &device = QStringLiteral("/dev/ttyUSB0")) {
    UploadStatus s;
    s.port = port;
    s.device = device;
    s.stage = stage;
    s.line = 97;
    s.lines = 228;
    s.characters = 9772;
    // 4105 of 9772 characters is 42.0 %, the share the sending line shows.
    s.charactersSent = stage == UploadStatus::Stage::Sending   ? 4105
                       : stage == UploadStatus::Stage::Opening ? 0
                                                               : 9772;
    s.charactersPerSecond = stage == UploadStatus::Stage::Opening ? 0 : 958;
    s.secondsLeft = 11;
    s.elapsedMs = 17900;
    s.outcome = {Kind::Rejected, 0, QStringLiteral("The upload was unsuccessful.")};
    s.outcome.reason = ReplyVerdict::Rejected;
    return s;
}

// What the audit options read, in one line: each given, in a fixed order.
QString readBack(const CommandLine &line) {
    QStringList parts;
    const auto time = [](const QDateTime &when) { return when.toUTC().toString(Qt::ISODateWithMs); };
    if (line.since.isValid())
        parts << QStringLiteral("since ") + time(line.since);
    if (line.until.isValid())
        parts << QStringLiteral("until ") + time(line.until);
    if (!line.outcome.isEmpty())
        parts << QStringLiteral("outcome ") + line.outcome;
    if (!line.fileSha256.isEmpty())
        parts << QStringLiteral("file ") + line.fileSha256;
    // tagFilter comes from log's --tag and tags from upload's, so the word in front shows which
    // command read the option. They are walked in key order: tags given as operator, note and
    // empty read back as empty, note, operator.
    for (auto it = line.tagFilter.cbegin(); it != line.tagFilter.cend(); ++it)
        parts << QStringLiteral("filter %1=%2").arg(it.key(), it.value());
    for (auto it = line.tags.cbegin(); it != line.tags.cend(); ++it)
        parts << QStringLiteral("tag %1=%2").arg(it.key(), it.value());
    if (line.csv)
        parts << QStringLiteral("csv");
    if (line.verify)
        parts << QStringLiteral("verify");
    return parts.join(QStringLiteral("; "));
}

} // namespace

// The stage goes through an int column because Stage is not declared as a meta type above. In the
// starting, sending and verifying rows the word and the share together take 14 characters, blanks
// included, so what follows does not jump sideways from one stage to the next.
void TestCli::liveLineWords_data() {
    QTest::addColumn<int>("stage");
    QTest::addColumn<QString>("line");

    using S = UploadStatus::Stage;
    QTest::newRow("starting") << int(S::Opening) << "COM5  /dev/ttyUSB0  starting    0%  0:11 left";
    QTest::newRow("sending") << int(S::Sending)
                             << "COM5  /dev/ttyUSB0  sending    42%  97/228 lines  958 chars/s  0:11 left";
    // The instrument's 5 s: no share or line count that would read as work still to send.
    QTest::newRow("the instrument's wait")
        << int(S::Settling) << "COM5  /dev/ttyUSB0  waiting for the instrument  0:11 left";
    QTest::newRow("verifying") << int(S::Verifying)
                               << "COM5  /dev/ttyUSB0  verifying 100%  97/228 lines  958 chars/s  0:11 left";
    QTest::newRow("done") << int(S::Done) << "COM5  /dev/ttyUSB0  not accepted (rejected)  17.9 s";
}

void TestCli::liveLineWords() {
    QFETCH(int, stage);
    QFETCH(QString, line);
    // 4 and 12 are the widths of the port and device columns, just the lengths of COM5 and
    // /dev/ttyUSB0. The second call gives a terminal of 200 columns, wider than the line, and must
    // change nothing.
    QCOMPARE(Report::progressLine(liveStatus(UploadStatus::Stage(stage)), 4, 12), line);
    QCOMPARE(Report::progressLine(liveStatus(UploadStatus::Stage(stage)), 4, 12, 200), line);
}

// Every width from 20 columns up, every stage, ports and devices short and long: the line fits, its words
// are whole words of the full line in their order, and parts go whole, the least needed first; only a port
// wider than the terminal by itself is shortened.
void TestCli::liveLineFitsEveryWidth() {
    using S = UploadStatus::Stage;
    // Short names, a long device path, a network port whose device is the same text, and a port
    // with no device. The network port has 50 characters, so between 20 and 49 columns it does not
    // even fit by itself.
    const QList<QPair<QString, QString>> names{
        {QStringLiteral("COM5"), QStringLiteral("/dev/ttyUSB0")},
        {QStringLiteral("COM12"),
         QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0")},
        {QStringLiteral("rfc2217://lab-instrument-server-7.example.org:4001"),
         QStringLiteral("rfc2217://lab-instrument-server-7.example.org:4001")},
        {QStringLiteral("COM3"), QString()}};
    const QRegularExpression blanks(QStringLiteral("\\s+"));
    for (const S stage : {S::Opening, S::Sending, S::Settling, S::Verifying, S::Done}) {
        for (const auto &[port, device] : names) {
            const UploadStatus status = liveStatus(stage, port, device);
            const QString full = Report::progressLine(status, int(port.size()) + 2, int(device.size()) + 3);
            const QStringList fullWords = full.split(blanks, Qt::SkipEmptyParts);
            for (int columns = 20; columns <= 160; ++columns) {
                const QString line =
                    Report::progressLine(status, int(port.size()) + 2, int(device.size()) + 3, columns);
                const QString what =
                    QStringLiteral("%1 columns: \"%2\" from \"%3\"").arg(columns).arg(line, full);
                QVERIFY2(line.size() <= columns, qPrintable(what));
                QVERIFY2(!line.endsWith(QLatin1Char(' ')), qPrintable(what));
                QStringList words = line.split(blanks, Qt::SkipEmptyParts);
                QVERIFY2(!words.isEmpty(), qPrintable(what));
                if (port.size() > columns) {
                    // The port alone is wider than the terminal: its middle gives way, nothing else shows.
                    QCOMPARE(words.size(), 1);
                    QVERIFY2(line.startsWith(port.left(8)) && line.endsWith(port.right(6)) &&
                                 line.contains(QLatin1String("...")),
                             qPrintable(what));
                    continue;
                }
                // The search goes on behind the word found last, so the words must keep the order
                // of the full line, and one word there cannot answer for two here. That matters
                // for the network port, whose text stands twice in the full line, as port and as
                // device.
                qsizetype at = 0;
                for (const QString &word : std::as_const(words)) {
                    at = fullWords.indexOf(word, at);
                    QVERIFY2(at >= 0,
                             qPrintable(what + QStringLiteral(": \"%1\" is no whole word").arg(word)));
                    ++at;
                }
                QCOMPARE(words.constFirst(), port);
                // What the stage is stays as long as the port and it fit.
                const QString stageWord = fullWords.value(device.isEmpty() ? 1 : 2);
                // 26 is the length of "waiting for the instrument", the longest stage text, and 2
                // the blanks after the port. With COM5 the stage must show from 32 columns up;
                // below that it may give way. stageWord is its first word, found behind the device
                // if there is one.
                if (columns >= port.size() + 2 + 26)
                    QVERIFY2(words.contains(stageWord), qPrintable(what));
            }
            // Wide enough, nothing is left out.
            QCOMPARE(
                Report::progressLine(status, int(port.size()) + 2, int(device.size()) + 3, int(full.size())),
                full);
        }
    }
}

void TestCli::auditOptions_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("read");  // as readBack() says it
    QTest::addColumn<QString>("error"); // a part of the usage error

    // Midnight of a day in the machine's own zone, written in UTC as readBack() writes it, so the
    // row holds in any zone.
    const auto local = [](int day) {
        return QDateTime(QDate(2024, 5, day), QTime(0, 0)).toUTC().toString(Qt::ISODateWithMs);
    };
    // --until with a bare day takes in that whole day: the limit becomes the midnight after it, so
    // 3 May turns into the start of 4 May, and the limit itself is outside.
    QTest::newRow("whole days, local") << QStringList{"log", "--since", "2024-05-02", "--until", "2024-05-03"}
                                       << "since " + local(2) + "; until " + local(4) << "";
    // 09:14Z has no seconds and starts at .000. 11:14:03+02:00 is 09:14:03 UTC; one millisecond is
    // added because the limit is outside the range and the time named must still be in it.
    QTest::newRow("times in other zones")
        << QStringList{"log", "--since=2024-05-02T09:14Z", "--until", "2024-05-02 11:14:03+02:00"}
        << "since 2024-05-02T09:14:00.000Z; until 2024-05-02T09:14:03.001Z"
        << "";
    QTest::newRow("not a date") << QStringList{"log", "--since", "May"} << ""
                                << "--since takes a date";
    QTest::newRow("until before since")
        << QStringList{"log", "--since", "2024-05-03", "--until", "2024-05-02"} << ""
        << "--since is not before --until";
    // Case does not matter, and the dash stands for the blank in the recorded "not accepted",
    // which would need quoting in a shell.
    QTest::newRow("outcome with a dash")
        << QStringList{"log", "--outcome", "Not-Accepted"} << "outcome not accepted"
        << "";
    QTest::newRow("outcome unknown") << QStringList{"log", "--outcome", "rejected"} << ""
                                     << "--outcome takes one of accepted, not-accepted, failed, cancelled, "
                                        "interrupted, closed, not \"rejected\"";
    QTest::newRow("file by its SHA-256's start")
        << QStringList{"log", "--file", "384804E5"} << "file 384804e5"
        << "";
    QTest::newRow("file not hexadecimal") << QStringList{"log", "--file", "firmware.hex"} << ""
                                          << "--file takes the start of a file's SHA-256";
    // The first equals sign parts key and value, so wo=44=71 is the key wo with the value 44=71.
    QTest::newRow("tags to filter, CSV")
        << QStringList{"log", "--tag", "operator=anna", "--tag=wo=44=71", "--csv"}
        << "filter operator=anna; filter wo=44=71; csv"
        << "";
    QTest::newRow("CSV and JSON") << QStringList{"log", "--csv", "--json"} << ""
                                  << "--json and --csv contradict each other";
    QTest::newRow("verify") << QStringList{"log", "--verify"} << "verify"
                            << "";
    QTest::newRow("verify with a filter") << QStringList{"log", "--verify", "-n", "3"} << ""
                                          << "--verify checks the whole record: give it alone";
    // A value may be empty or hold control characters; the parser keeps it as typed, and escaping
    // is left to what prints it.
    QTest::newRow("upload's tags, any text")
        << QStringList{"upload",         "--tag", "operator=Anna B.", "--tag",
                       "note=a\x1b[2Jb", "--tag", "empty=",           "f.hex"}
        << "tag empty=; tag note=a\x1b[2Jb; tag operator=Anna B."
        << "";
    QTest::newRow("a tag without =") << QStringList{"upload", "--tag", "operator", "f.hex"} << ""
                                     << "a tag is KEY=VALUE";
    QTest::newRow("a key that is no word") << QStringList{"upload", "--tag", "work order=17", "f.hex"} << ""
                                           << "\"work order\" is no tag key";
    QTest::newRow("a tag twice") << QStringList{"upload", "--tag", "a=1", "--tag", "a=2", "f.hex"} << ""
                                 << "--tag a is given twice";
    QTest::newRow("a value too long")
        << QStringList{"upload", "--tag", "a=" + QString(1001, 'x'), "f.hex"} << ""
        << "longer than 1000 characters";
}

void TestCli::auditOptions() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, read);
    QFETCH(QString, error);
    const CommandLine line = parseCommandLine(arguments);
    QVERIFY2(line.error.contains(error), qPrintable(line.error));
    QCOMPARE(line.error.isEmpty(), error.isEmpty());
    QCOMPARE(line.command == CommandLine::Command::Usage, !error.isEmpty());
    if (error.isEmpty())
        QCOMPARE(readBack(line), read);
}

// The list is as long as the number of failures the test provokes, and each entry answers one. The
// outcome counts the answers that were Retry: {true, false} gives "failed 8020 after 1 retry",
// since the Cancel leaves the second failure as the end.
void TestCli::failuresAndRetriesAreRecorded_data() {
    QTest::addColumn<QList<bool>>("answers"); // to each failure: Retry (true) or Cancel
    QTest::addColumn<QString>("outcome");     // as corvane log's table says it

    QTest::newRow("failed, retried, accepted") << QList<bool>{true} << "accepted after 1 retry";
    QTest::newRow("failed twice, retried twice, accepted")
        << QList<bool>{true, true} << "accepted after 2 retries";
    QTest::newRow("failed, retried, failed, cancelled")
        << QList<bool>{true, false} << "failed 8020 after 1 retry";
    QTest::newRow("failed, cancelled") << QList<bool>{false} << "failed 8020";
}

// The line fails mid-file; each failure is answered as the row says, and the instrument accepts what it
// got at the end. The record's line names every failure met, in order, with its number, step, phase and
// time, and how often Retry was answered; `corvane log`'s table says so; the chain holds.
void TestCli::failuresAndRetriesAreRecorded() {
    QFETCH(QList<bool>, answers);
    QFETCH(QString, outcome);

    QTemporaryDir dir;
    // The record is kept below XDG_STATE_HOME, so pointing that at the temporary directory keeps
    // the user's own record out of the test and starts with an empty one. The old value is kept to
    // be put back.
    const QByteArray oldState = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", QFile::encodeName(dir.filePath(QStringLiteral("state"))));
    const PortMapGuard map(QStringLiteral("1=/fake/com1"));
    const auto file = readFile(dir, HexGen::file(8));
    QVERIFY(file);

    // upload owns the line from here on; the plain pointer stays so the test can steer it, and is
    // good only while upload lives.
    auto *fake = new FakeLine(FakeLine::Instant);
    Upload upload{std::unique_ptr<SerialLine>(fake)};
    upload.setWaitPlan([](Upload::Wait, qint32) { return 1; });
    UploadRecord record(upload, UploadRecord::Via::Terminal);
    QByteArray wire;
    // Plays the instrument: it gathers what goes out and replies once V0 between the bytes 02 and
    // 04 has passed. The reply goes through a zero timer, so it arrives from the event loop and
    // not in the middle of the write that triggered it.
    fake->onWire = [&](char byte) {
        wire += byte;
        if (wire.endsWith(QByteArray("\x02V0\x04")))
            QTimer::singleShot(0, fake, [fake] { fake->receive("\x02V1.0\x04"); });
    };
    fake->failAtByte = 4 + 100;
    QList<Upload::FailureReport> met;
    QDateTime firstFailure;
    QObject::connect(&upload, &Upload::failed, &upload, [&](const Upload::FailureReport &report) {
        met << report;
        if (!firstFailure.isValid())
            firstFailure = QDateTime::currentDateTimeUtc();
    });
    QObject::connect(&upload, &Upload::requested, &upload, [&](const Upload::Request &) {
        // met already holds the failure asked about, so its index is size() - 1. For {true,
        // false}: the first request finds true and, as 1 is less than 2, sets the next failure 150
        // bytes further on; the second finds false and cancels. value() gives false beyond the
        // list, so an unplanned failure ends in Cancel and not in endless retries.
        const bool retry = answers.value(met.size() - 1);
        // Another failure further on, once, for the next answer.
        if (retry && met.size() < answers.size())
            fake->failAtByte = fake->writtenTotal() + 150;
        // Answered from the event loop, after the requested signal has returned to the upload, as
        // a person's click would be.
        QTimer::singleShot(0, &upload, [&upload, retry] { upload.answer(retry); });
    });
    upload.DownloadHexFile(Port::com(1), file);
    QVERIFY(QTest::qWaitFor([&] { return !upload.isRunning(); }, 20000));
    QVERIFY(RecordCheck::settle());

    const RecordFile where;
    const RecordLog log = readRecordLog(where, 5);
    const RecordChain::Check check = RecordChain::verify(where);
    // Put back before the comparisons, because one that fails returns from the test at once. The
    // record and its chain are read above, while the variable still points at the temporary
    // directory.
    qputenv("XDG_STATE_HOME", oldState);
    QCOMPARE(log.lines.size(), 1);
    const RecordEntry &line = log.lines[0].entry;
    QCOMPARE(met.size(), answers.size());
    QCOMPARE(line.retries, int(answers.count(true)));
    QCOMPARE(line.failures.size(), met.size());
    // The recorded failures are matched one to one with those the signal reported. Each must lie
    // within the upload's own start and end, and none before the one ahead of it; equal times
    // pass, since two failures can fall in one millisecond.
    for (qsizetype i = 0; i < met.size(); ++i) {
        QCOMPARE(line.failures[i].number, 8020);
        QCOMPARE(line.failures[i].step, met[i].step);
        QCOMPARE(line.failures[i].phase, QStringLiteral("sending"));
        QVERIFY(line.started <= line.failures[i].at && line.failures[i].at <= line.ended);
        if (i > 0)
            QVERIFY(line.failures[i - 1].at <= line.failures[i].at);
    }
    QVERIFY(qAbs(line.failures[0].at.msecsTo(firstFailure)) < 1000);
    QCOMPARE(recordOutcomeText(line), outcome);
    // The two blanks on each side are the table's column gap, so the outcome must fill its cell: a
    // row wanting "failed 8020" is not satisfied by "failed 8020 after 1 retry".
    QVERIFY2(recordTable(log.lines).contains(QStringLiteral("  ") + outcome + QStringLiteral("  ")),
             qPrintable(recordTable(log.lines)));
    QVERIFY2(check.holds(), qPrintable(check.problems.join(QLatin1Char('\n'))));
}

// --port, --since, --until, --outcome, --file and --tag each let through only what they name, together
// all of them; the table has a column for the tags once a line has any, and CSV every field, a column per
// tag key; no control character of a tag reaches either.
void TestCli::logFiltersTagsAndCsv() {
    // n / 4 sets the day and n % 4 the hour, from 9:30 UTC on; even n are on COM1 and odd on COM2;
    // 0 and 3 have a hash starting with cd, the others ab. Entry 5, for one, is 2 May 10:30, COM2,
    // ab.
    const auto entry = [](int n, const QString &outcome, const RecordTags &tags) {
        RecordEntry e;
        e.started = QDateTime(QDate(2024, 5, 1 + n / 4), QTime(9 + n % 4, 30), Qt::UTC);
        e.ended = e.started.addSecs(18);
        e.port = QStringLiteral("COM%1").arg(1 + n % 2);
        e.com = 1 + n % 2;
        e.file = QStringLiteral("/srv/fw/f.hex");
        e.fileSha256 = (n % 3 ? QStringLiteral("ab") : QStringLiteral("cd")) + QString(62, QLatin1Char('0'));
        e.outcome = outcome;
        e.tags = tags;
        return RecordLog::Line{{}, e};
    };
    const RecordTags anna{{QStringLiteral("operator"), QStringLiteral("anna")}};
    const RecordTags bob{{QStringLiteral("operator"), QStringLiteral("bob")},
                         {QStringLiteral("wo"), QStringLiteral("44,71 \"x\"\x1b[2J")}};
    const QList<RecordLog::Line> all{entry(0, "accepted", anna), entry(1, "not accepted", bob),
                                     entry(2, "accepted", {}),   entry(3, "failed", anna),
                                     entry(4, "accepted", bob),  entry(5, "interrupted", anna)};
    // Runs the options through the real command line and its filter, and returns the indices of
    // the entries let through, so a list such as {1, 3, 5} can be checked against entry() by eye.
    const auto shown = [&](const QStringList &options) {
        const auto wanted = recordFilter(parseCommandLine(QStringList{QStringLiteral("log")} + options));
        QList<int> kept;
        for (int i = 0; i < all.size(); ++i) {
            if (wanted(all[i].entry))
                kept << i;
        }
        return kept;
    };
    QCOMPARE(shown({}), (QList<int>{0, 1, 2, 3, 4, 5}));
    QCOMPARE(shown({"--port", "2"}), (QList<int>{1, 3, 5}));
    // --since takes in its own moment and so does --until: entry 1 starts at 10:30 exactly and is
    // in both lists, this one and the next.
    QCOMPARE(shown({"--since", "2024-05-01T10:30Z"}), (QList<int>{1, 2, 3, 4, 5}));
    QCOMPARE(shown({"--until", "2024-05-01T10:30Z"}), (QList<int>{0, 1}));
    QCOMPARE(shown({"--since", "2024-05-02T00:00Z", "--until", "2024-05-02T09:30Z"}), (QList<int>{4}));
    QCOMPARE(shown({"--outcome", "accepted"}), (QList<int>{0, 2, 4}));
    QCOMPARE(shown({"--outcome", "not-accepted"}), (QList<int>{1}));
    QCOMPARE(shown({"--file", "AB"}), (QList<int>{1, 2, 4, 5}));
    QCOMPARE(shown({"--tag", "operator=anna"}), (QList<int>{0, 3, 5}));
    QCOMPARE(shown({"--tag", "operator=bob", "--tag", "wo=44,71 \"x\"\x1b[2J"}), (QList<int>{1, 4}));
    // Unlike those of --outcome and --file, tag values are compared with their case.
    QCOMPARE(shown({"--tag", "operator=Anna"}), QList<int>{});
    // Each option can only cut the list further: the tag leaves 0, 3 and 5, the port 3 and 5, the
    // outcome 5, whose hash does start with ab.
    QCOMPARE(shown({"--tag", "operator=anna", "--port", "2", "--outcome", "interrupted", "--file", "ab"}),
             (QList<int>{5}));

    const QString table = recordTable(all);
    const QStringList rows = table.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(rows[0].endsWith(QLatin1String("REPLY  TAGS")), qPrintable(rows[0]));
    QVERIFY2(rows[1].endsWith(QLatin1String("  operator=anna")), qPrintable(rows[1]));
    QVERIFY2(rows[2].endsWith(QLatin1String("  operator=bob, wo=44,71 \"x\"\\x1b[2J")), qPrintable(rows[2]));
    // An entry without tags shows a dash once the table has the column; the table of that entry
    // alone, below, has no such column.
    QVERIFY2(rows[3].endsWith(QLatin1String("  -")), qPrintable(rows[3]));
    QVERIFY(!recordTable({all[2]}).contains(QLatin1String("TAGS")));

    const QStringList csv = recordCsv(all).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // One heading and six entries. The split is at CR LF, the line end of RFC 4180; a raw one
    // inside a value would raise the count.
    QCOMPARE(csv.size(), 1 + 6);
    QVERIFY2(csv[0].startsWith(QLatin1String("started,ended,seconds,user,")) &&
                 csv[0].endsWith(QLatin1String(",retries,failures,tag:operator,tag:wo")),
             qPrintable(csv[0]));
    QVERIFY2(csv[2].startsWith(QLatin1String("2024-05-01T10:30:00.000Z,2024-05-01T10:30:18.000Z,18,")),
             qPrintable(csv[2]));
    // The value holds a comma and quotes, so it is wrapped in quotes and those inside are doubled:
    // "x" becomes ""x"". ESC is written as \x1b. Before it stand the 0 retries, the empty failures
    // and bob.
    QVERIFY2(csv[2].endsWith(QLatin1String(",not accepted,,,,,0,,bob,\"44,71 \"\"x\"\"\\x1b[2J\"")),
             qPrintable(csv[2]));
    // Without tags the cells stay, empty: behind the 0 retries come failures, operator and wo,
    // three commas for three empty cells, so the columns still line up.
    QVERIFY2(csv[3].endsWith(QLatin1String(",accepted,,,,,0,,,")), qPrintable(csv[3]));
    // LF and CR are let through as the line ends of table and CSV; any other character below
    // U+0020 must have been escaped.
    for (const QString &text : {table, recordCsv(all)}) {
        for (const QChar c : text)
            QVERIFY(c == QLatin1Char('\n') || c == QLatin1Char('\r') || c.unicode() >= 0x20);
    }
}

// Guiless: a QCoreApplication gives the timers and signals their event loop, but no display is
// needed. The include below is moc's output, required here since the class with Q_OBJECT stands in
// a source file and not in a header.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
