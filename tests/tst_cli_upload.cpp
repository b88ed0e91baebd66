// The built `corvane` as an operator or a script runs it from a terminal, with no display, against the
// virtual instrument: each outcome's exit status and words, the JSON events of several instruments at
// once, the file read once for them all, Ctrl-C and SIGTERM mid-stream, and `corvane ports`. Every run
// records its uploads under a state folder of its own: one whole line per port, whatever the ending;
// and `corvane log` reads them back.

#include "hexgen.h"
#include "instrumentprocess.h"
#include "instrumentreader.h"
#include "lockfile.h"
#include "ptypair.h"
#include "recordcheck.h"
#include "uploadrecord.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The program's waits run late by however long the machine keeps it from a processor; a wait a second
// too long still fails.
constexpr qint64 WaitSlackMs = 1000;

const QString Accepted = QStringLiteral("The upload was successful.  Please turn machine off and back on.");
const QString NotAccepted = QStringLiteral("The upload was unsuccessful.");
// A port map that names no port: every port is given by its path.
const QString noPorts = QLatin1String("");

QString corvaneProgram() {
    const QString instrument = InstrumentProcess::program();
    if (instrument.isEmpty())
        return QString();
    const QFileInfo beside(QFileInfo(instrument).absolutePath() + QStringLiteral("/corvane"));
    return beside.isExecutable() ? beside.canonicalFilePath() : QString();
}

QByteArray frame(char command) {
    return QByteArray("\x02") + command + "0\x04";
}

// `corvane` with the given port map, no display and no platform: a QApplication would abort. Its
// uploads are recorded under a state folder of its own, or under `stateHome` when that is set.
class Corvane {
public:
    // A null `portMap` leaves the variable unset: the map then comes from the settings file under
    // `configHome`.
    void start(const QStringList &arguments, const QString &portMap, const QString &configHome = {},
               const QString &program = corvaneProgram()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        if (portMap.isNull())
            env.remove(QStringLiteral("CORVANE_PORT_MAP"));
        else
            env.insert(QStringLiteral("CORVANE_PORT_MAP"), portMap);
        if (!configHome.isEmpty())
            env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
        if (stateHome.isEmpty())
            stateHome = m_state.path();
        env.insert(QStringLiteral("XDG_STATE_HOME"), stateHome);
        env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        process.setProcessEnvironment(env);
        clock.start();
        process.start(program, arguments);
        process.waitForStarted(10000);
    }

    // Lets the program run until its standard output holds `text`.
    bool waitForOutput(const QString &text, int timeoutMs) {
        QElapsedTimer waited;
        waited.start();
        while (!out().contains(text) && waited.elapsed() < timeoutMs && process.state() == QProcess::Running)
            process.waitForReadyRead(50);
        return out().contains(text);
    }

    // Its exit status, or -1 when it did not end normally in time.
    int finish(int timeoutMs) {
        if (!process.waitForFinished(timeoutMs))
            return -1;
        out();
        err();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QString out() {
        m_out += QString::fromLocal8Bit(process.readAllStandardOutput());
        return m_out;
    }
    QString err() {
        m_err += QString::fromLocal8Bit(process.readAllStandardError());
        return m_err;
    }
    QString lastErrLine() { return err().trimmed().section(QLatin1Char('\n'), -1); }
    QString said() { return QStringLiteral("stdout:\n%1\nstderr:\n%2").arg(out(), err()); }

    // The record's lines once the program has ended; each must be whole.
    QList<QJsonObject> record(QString *problem) const {
        return RecordCheck::lines(RecordCheck::recordPath(stateHome), problem);
    }

    QProcess process;
    QElapsedTimer clock;
    QString stateHome;

private:
    QTemporaryDir m_state;
    QString m_out;
    QString m_err;
};

// What one upload's record line must say.
struct Recorded {
    QString port;
    QString outcome;
    QString why;
    int failure = 0;
    QString reply = QStringLiteral("-"); // "-": none
};

// Where a record line differs from what it must say about an upload of `hex` from the terminal; empty
// when it does not. The SHA-256 is the one sha256sum gives.
QString mismatch(const QJsonObject &line, const Recorded &want, const QString &hex) {
    QStringList wrong;
    const auto expect = [&](const char *key, const QJsonValue &value) {
        if (line.value(QLatin1String(key)) != value)
            wrong << QStringLiteral("%1 is %2, not %3")
                         .arg(QLatin1String(key),
                              QString::fromUtf8(QJsonDocument(QJsonArray{line.value(QLatin1String(key))})
                                                    .toJson(QJsonDocument::Compact)),
                              QString::fromUtf8(
                                  QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)));
    };
    expect("port", want.port);
    expect("outcome", want.outcome);
    expect("why", want.why.isEmpty() ? QJsonValue() : QJsonValue(want.why));
    expect("failure_number", want.failure ? QJsonValue(want.failure) : QJsonValue());
    expect("reply", want.reply == QLatin1String("-") ? QJsonValue() : QJsonValue(want.reply));
    expect("via", QStringLiteral("terminal"));
    expect("file", hex);
    // A file that could not be read has no figures; one that was read has those of what was read.
    if (line.value(QStringLiteral("file_sha256")).isString()) {
        expect("file_sha256", RecordCheck::sha256sum(hex));
        expect("file_size", QFileInfo(hex).size());
    }
    const QDateTime started = QDateTime::fromString(line.value("started").toString(), Qt::ISODateWithMs);
    const QDateTime ended = QDateTime::fromString(line.value("ended").toString(), Qt::ISODateWithMs);
    if (!started.isValid() || !ended.isValid() || started > ended)
        wrong << QStringLiteral("started %1, ended %2")
                     .arg(line.value("started").toString(), line.value("ended").toString());
    for (const char *key : {"user", "host", "version"}) {
        if (line.value(QLatin1String(key)).toString().isEmpty())
            wrong << QStringLiteral("no %1").arg(QLatin1String(key));
    }
    return wrong.join(QStringLiteral("; "));
}

// The port as the program names it: "COM1" for "1".
QString portName(const QString &given) {
    bool number = false;
    const int n = given.toInt(&number);
    return number ? QStringLiteral("COM%1").arg(n) : given;
}

// The record's lines, one per port (the port as the line names it).
QHash<QString, QJsonObject> byPort(const QList<QJsonObject> &lines) {
    QHash<QString, QJsonObject> ports;
    for (const QJsonObject &line : lines)
        ports.insert(line.value(QStringLiteral("port")).toString(), line);
    return ports;
}

QString writeHex(const QTemporaryDir &dir, const QString &name, const QByteArray &text) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Counts the opens of one file from now on, whoever opens it.
class OpenCounter {
public:
    explicit OpenCounter(const QString &path) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (m_fd >= 0)
            ::inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN);
    }
    ~OpenCounter() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isValid() const { return m_fd >= 0; }
    int opens() {
        alignas(inotify_event) char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                m_opens += (event->mask & IN_OPEN) ? 1 : 0;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return m_opens;
    }

private:
    int m_fd;
    int m_opens = 0;
};

// A line that gives back what it gets, as far as `keep` lets each byte through (`index` counts from the
// first byte the program sent); an instrument behind it that answers the "V" frame with `answer`.
InstrumentReader::Answer echoing(std::function<bool(qsizetype index)> keep, const QByteArray &answer = {}) {
    return [keep, answer](const QByteArray &received, qsizetype chunkStart, qint64) {
        QByteArray back;
        for (qsizetype i = chunkStart; i < received.size(); ++i) {
            if (keep(i))
                back += received[i];
        }
        if (!answer.isEmpty() && received.endsWith(QByteArray("\x02V0\x04")))
            back += answer;
        return back;
    };
}

} // namespace

Q_DECLARE_METATYPE(Recorded)

class TestCliUpload : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void outcome_data();
    void outcome();
    void refusedBeforeAnythingIsSent_data();
    void refusedBeforeAnythingIsSent();
    void severalInstrumentsAtOnceInJson();
    void fourInstrumentsShareOneReadOfTheFile();
    void fileCheckIsAnsweredOnceForAllPorts_data();
    void fileCheckIsAnsweredOnceForAllPorts();
    void damagedEchoIsNoAnswer();
    void uploadAndLogSayTheSameWord_data();
    void uploadAndLogSayTheSameWord();
    void echoingLinesAreNeverAccepted();
    void runsWithStandardStreamsClosed();
    void fileNameThatIsNotUtf8Uploads_data();
    void fileNameThatIsNotUtf8Uploads();
    void fileChangedOnDiskSendsTheCheckedBytes_data();
    void fileChangedOnDiskSendsTheCheckedBytes();
    void interrupted_data();
    void interrupted();
    void twoProcessesAtOnceRecordWholeLines();
    void recordThatCannotBeWrittenChangesNothing_data();
    void recordThatCannotBeWrittenChangesNothing();
    void logReadsTheRecordBack();
    void logReadsOnlyRegularFiles_data();
    void logReadsOnlyRegularFiles();
    void relativeFileInADeepFolderIsRecordedWhole();
    void portsAndHelpWithoutDisplay();
    void plantedWindowModuleNeverRuns();
    void howMuchIsSaid_data();
    void howMuchIsSaid();
    void bashCompletion_data();
    void bashCompletion();
    void portsNamesDevicesThisUserMayNotOpen();
    void portMapThatCannotBeReadOffersNoPort();
    void portMapWarningsAreSaid();
    void runningOutOfDescriptorsIsSaidAsSuch();
    void tagsAreRecordedShownAndFiltered();
    void verifySaysWhereTheRecordDoesNotHold();
    void sharedRecordHoldsEveryUsersLines();
};

void TestCliUpload::initTestCase() {
    QVERIFY2(!InstrumentProcess::program().isEmpty(),
             "CORVANE_INSTRUMENT does not name the built instrument");
    QVERIFY2(!corvaneProgram().isEmpty(), "the corvane program is not built beside the instrument");
}

void TestCliUpload::outcome_data() {
    QTest::addColumn<QStringList>("instrumentOptions");
    QTest::addColumn<bool>("byPath"); // --port names the device instead of COM1
    QTest::addColumn<bool>("unplug");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("lastLine");  // a part of it
    QTest::addColumn<QString>("verdict");   // the table's
    QTest::addColumn<Recorded>("recorded"); // the port is filled in

    QTest::newRow("accepted") << QStringList{} << false << false << QStringList{} << 0 << Accepted
                              << "accepted" << Recorded{{}, "accepted", {}, 0, "V1.0"};
    QTest::newRow("rejected") << QStringList{"--reject"} << false << false << QStringList{} << 1
                              << NotAccepted << "not accepted (rejected)"
                              << Recorded{{}, "not accepted", "rejected", 0, "E rejected"};
    QTest::newRow("silent, port by path")
        << QStringList{"--silent"} << true << false << QStringList{} << 1 << NotAccepted
        << "not accepted (no reply)" << Recorded{{}, "not accepted", "no reply", 0, ""};
    QTest::newRow("unplugged mid-stream, one retry")
        << QStringList{"--rate", "960"} << false << true << QStringList{"--retries", "1"} << 3
        << "Error number is: 8020"
        << "port failed 8020" << Recorded{{}, "failed", {}, 8020, "-"};
}

void TestCliUpload::outcome() {
    QFETCH(QStringList, instrumentOptions);
    QFETCH(bool, byPath);
    QFETCH(bool, unplug);
    QFETCH(QStringList, options);
    QFETCH(int, status);
    QFETCH(QString, lastLine);
    QFETCH(QString, verdict);
    QFETCH(Recorded, recorded);

    QTemporaryDir dir;
    // Long enough at 960 B/s to pull the cable mid-stream; short enough to keep the test quick.
    const QByteArray text = HexGen::file(unplug ? 45 : 8);
    const QString hex = writeHex(dir, QStringLiteral("firmware.hex"), text);
    InstrumentProcess instrument(dir.path());
    QVERIFY2(instrument.start(instrumentOptions), qPrintable(instrument.output()));

    Corvane corvane;
    const QString port = byPath ? instrument.link : QStringLiteral("COM1");
    corvane.start(QStringList{QStringLiteral("upload"), QStringLiteral("--port"), port} + options +
                      QStringList{hex},
                  QStringLiteral("1=") + instrument.link);
    if (unplug) {
        QVERIFY2(corvane.waitForOutput(port + QStringLiteral(": sending"), 10000),
                 qPrintable(corvane.said()));
        QTest::qWait(500);
        instrument.process.kill();
    }
    QCOMPARE(corvane.finish(30000), status);
    QVERIFY2(corvane.lastErrLine().contains(lastLine), qPrintable(corvane.said()));
    // One line in the record, saying the same.
    QString problem;
    const QList<QJsonObject> record = corvane.record(&problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(record.size(), 1);
    recorded.port = port;
    const QString wrong = mismatch(record[0], recorded, hex);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    QCOMPARE(record[0].value("address").toString(), instrument.link);
    QCOMPARE(record[0].value("com").toInt(), byPath ? 0 : 1);

    // Plain lines per stage (the output is no terminal), and the table.
    const QString out = corvane.out();
    QVERIFY2(out.contains(port + QStringLiteral(": Downloading firmware.hex to the machine...\n")),
             qPrintable(out));
    const QRegularExpression row(QStringLiteral("^%1 +%2 +%3 ")
                                     .arg(QRegularExpression::escape(port),
                                          QRegularExpression::escape(instrument.link),
                                          QRegularExpression::escape(verdict)),
                                 QRegularExpression::MultilineOption);
    QVERIFY2(row.match(out).hasMatch(), qPrintable(out));
    if (unplug) {
        QVERIFY2(corvane.err().contains(QStringLiteral(": Retry 1 of 1.\n")), qPrintable(corvane.said()));
        return;
    }
    QVERIFY2(out.contains(port + QStringLiteral(": Waiting to see if machine accepted hex file...\n")),
             qPrintable(out));
    // The window's upload, byte for byte.
    QCOMPARE(instrument.waitForExit(10000), 0);
    QCOMPARE(instrument.received(),
             frame('P') + QByteArray(text).replace("\r\n", "") + frame('+') + frame('B') + frame('V'));
}

void TestCliUpload::refusedBeforeAnythingIsSent_data() {
    QTest::addColumn<QStringList>("arguments"); // %dir: the test's folder, %pty: the mapped device
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message"); // a part of standard error's last line
    // The record's line (its port and file filled in); no outcome: no line, nothing was tried.
    QTest::addColumn<Recorded>("recorded");

    const QString upload = QStringLiteral("upload");
    const QString port = QStringLiteral("--port");
    const auto failed = [](int number) { return Recorded{{}, "failed", {}, number, "-"}; };
    QTest::newRow("missing file")
        << QStringList{upload, port, "1", "%dir/missing.hex"} << 4
        << "There was an error reading %dir/missing.hex. Please refer to the following "
           "description: File not found Error number is: 53"
        << failed(53);
    QTest::newRow("empty file") << QStringList{upload, port, "1", "%dir/empty.hex"} << 4
                                << "Error number is: 62" << failed(62);
    QTest::newRow("a folder") << QStringList{upload, port, "1", "%dir"} << 4 << "Error number is: 75"
                              << failed(75);
    QTest::newRow("not Intel HEX") << QStringList{upload, port, "1", "%dir/list.hex"} << 4
                                   << "%dir/list.hex is not a valid Intel HEX file."
                                   << Recorded{{}, "cancelled", "file check", 0, "-"};
    QTest::newRow("COM number not in the map")
        << QStringList{upload, port, "COM9", "%dir/firmware.hex"} << 3
        << "COM9 is not a serial port of this computer. Error number is: "
           "8002"
        << failed(8002);
    QTest::newRow("no device at the path")
        << QStringList{upload, port, "%dir/nothing", "%dir/firmware.hex"} << 3
        << "(no device at %dir/nothing). Error number is: 8002" << failed(8002);
    QTest::newRow("unknown option") << QStringList{upload, "--baud", "9600", "%dir/firmware.hex"} << 2
                                    << "Try 'corvane --help'." << Recorded{};
    QTest::newRow("one port twice") << QStringList{upload, port, "1", port, "%pty", "%dir/firmware.hex"} << 2
                                    << "COM1 and %pty are the same port." << Recorded{};
}

// Nothing reaches the instrument's line: the port is never opened.
void TestCliUpload::refusedBeforeAnythingIsSent() {
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(Recorded, recorded);

    QTemporaryDir dir;
    writeHex(dir, QStringLiteral("firmware.hex"), HexGen::file(4));
    writeHex(dir, QStringLiteral("empty.hex"), QByteArray());
    writeHex(dir, QStringLiteral("list.hex"), QByteArray("shopping list\r\n"));
    PtyPair line;
    const auto fill = [&](QString text) {
        return text.replace(QLatin1String("%dir"), dir.path())
            .replace(QLatin1String("%pty"), line.slavePath());
    };
    for (QString &argument : arguments)
        argument = fill(argument);

    Corvane corvane;
    corvane.start(arguments, QStringLiteral("1=") + line.slavePath());
    QCOMPARE(corvane.finish(10000), status);
    QVERIFY2(corvane.lastErrLine().contains(fill(message)), qPrintable(corvane.said()));
    QCOMPARE(line.read(100), QByteArray());
    // Said as the window says it: no line ends on a question that nobody answers, and an empty file
    // says why it stops.
    for (const QString &said : corvane.err().split(QLatin1Char('\n')))
        QVERIFY2(!said.endsWith(QLatin1Char('?')), qPrintable(corvane.said()));
    if (QByteArray(QTest::currentDataTag()) == "empty file")
        QVERIFY2(
            corvane.err().contains(QLatin1String("\nThe file empty.hex is empty: it holds nothing to send.")),
            qPrintable(corvane.said()));
    if (QByteArray(QTest::currentDataTag()) == "not Intel HEX")
        QVERIFY2(corvane.err().contains(QLatin1String("Answered No: nothing is sent.")),
                 qPrintable(corvane.said()));

    QString problem;
    const QList<QJsonObject> record = corvane.record(&problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(record.size(), recorded.outcome.isEmpty() ? 0 : 1);
    if (record.isEmpty())
        return;
    const int portAt = int(arguments.indexOf(QStringLiteral("--port"))) + 1;
    recorded.port = portName(arguments[portAt]);
    const QString wrong = mismatch(record[0], recorded, QFileInfo(arguments.constLast()).absoluteFilePath());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

// Three instruments on one event loop: each its own verdict, all in the time of one, and standard
// output nothing but JSON objects, each port's ending with its verdict.
void TestCliUpload::severalInstrumentsAtOnceInJson() {
    QTemporaryDir dirs[3];
    const QStringList answers{QStringLiteral("--accept"), QStringLiteral("--reject"),
                              QStringLiteral("--silent")};
    std::unique_ptr<InstrumentProcess> instruments[3];
    for (int i = 0; i < 3; ++i) {
        instruments[i] = std::make_unique<InstrumentProcess>(dirs[i].path());
        QVERIFY2(instruments[i]->start({answers[i], QStringLiteral("--rate"), QStringLiteral("960")}),
                 qPrintable(instruments[i]->output()));
    }
    const QString hex = writeHex(dirs[0], QStringLiteral("firmware.hex"), HexGen::file(8));
    const QStringList ports{QStringLiteral("COM1"), QStringLiteral("COM2"), instruments[2]->link};

    Corvane corvane;
    corvane.start({QStringLiteral("upload"), QStringLiteral("--json"), QStringLiteral("--port"),
                   QStringLiteral("1"), QStringLiteral("--port"), QStringLiteral("COM2"),
                   QStringLiteral("--port"), ports[2], hex},
                  QStringLiteral("1=%1,2=%2").arg(instruments[0]->link, instruments[1]->link));
    QCOMPARE(corvane.finish(30000), 1);
    // One upload takes a little over 8 s here (0.5 + 2 + 0.4 + 5 + 0.2 and starting up): two one after the
    // other would take over 16 s.
    QVERIFY2(corvane.clock.elapsed() < 16000, qPrintable(QString::number(corvane.clock.elapsed())));

    QHash<QString, QList<QJsonObject>> events;
    const QStringList lines = corvane.out().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
        QVERIFY2(error.error == QJsonParseError::NoError && document.isObject(), qPrintable(line));
        const QJsonObject event = document.object();
        QVERIFY2(QStringList({"start", "progress", "verdict", "failure"})
                     .contains(event.value("event").toString()),
                 qPrintable(line));
        events[event.value(QStringLiteral("port")).toString()] << event;
    }
    QCOMPARE(events.size(), 3);
    const bool accepted[] = {true, false, false};
    const QString replies[] = {QStringLiteral("V1.0"), QStringLiteral("E rejected"), QString()};
    for (int i = 0; i < 3; ++i) {
        const QList<QJsonObject> &mine = events.value(ports[i]);
        QVERIFY2(mine.size() >= 3, qPrintable(ports[i]));
        QCOMPARE(mine.constFirst().value("event").toString(), QStringLiteral("start"));
        QCOMPARE(mine.constFirst().value("lines").toInt(), 9);
        const QJsonObject last = mine.constLast();
        QCOMPARE(last.value("event").toString(), QStringLiteral("verdict"));
        QCOMPARE(last.value("accepted").toBool(), accepted[i]);
        QCOMPARE(last.value("reply").toString(), replies[i]);
        QCOMPARE(last.value("message").toString(), accepted[i] ? Accepted : NotAccepted);
        QCOMPARE(last.value("exit").toInt(), accepted[i] ? 0 : 1);
        QCOMPARE(instruments[i]->waitForExit(10000), 0);
    }
    QVERIFY2(corvane.err().contains(QStringLiteral("\nCOM2  ")), qPrintable(corvane.said()));
    QCOMPARE(corvane.lastErrLine(),
             QStringLiteral("The upload was unsuccessful on 2 of 3 instruments: COM2, %1.").arg(ports[2]));

    // One record line per port.
    QString problem;
    const QList<QJsonObject> record = corvane.record(&problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(record.size(), 3);
    const QHash<QString, QJsonObject> recordedLines = byPort(record);
    const Recorded recorded[] = {{ports[0], "accepted", {}, 0, "V1.0"},
                                 {ports[1], "not accepted", "rejected", 0, "E rejected"},
                                 {ports[2], "not accepted", "no reply", 0, ""}};
    for (const Recorded &want : recorded) {
        const QString wrong = mismatch(recordedLines.value(want.port), want, hex);
        QVERIFY2(wrong.isEmpty(), qPrintable(want.port + QStringLiteral(": ") + wrong));
    }
}

// The file is opened once for four ports, and every instrument gets the same bytes.
void TestCliUpload::fourInstrumentsShareOneReadOfTheFile() {
    QTemporaryDir dir;
    const QByteArray text = HexGen::file(6);
    const QString hex = writeHex(dir, QStringLiteral("firmware.hex"), text);
    OpenCounter opens(hex);
    QVERIFY(opens.isValid());
    QTemporaryDir dirs[4];
    std::unique_ptr<InstrumentProcess> instruments[4];
    QStringList arguments{QStringLiteral("upload")};
    QStringList map;
    for (int i = 0; i < 4; ++i) {
        instruments[i] = std::make_unique<InstrumentProcess>(dirs[i].path());
        QVERIFY2(instruments[i]->start(), qPrintable(instruments[i]->output()));
        arguments << QStringLiteral("--port") << QString::number(i + 1);
        map << QStringLiteral("%1=%2").arg(i + 1).arg(instruments[i]->link);
    }
    Corvane corvane;
    corvane.start(arguments << hex, map.join(QLatin1Char(',')));
    QCOMPARE(corvane.finish(30000), 0);

    QCOMPARE(opens.opens(), 1);
    // Four whole lines, one per port, all of the file as it was read once.
    QString problem;
    const QList<QJsonObject> record = corvane.record(&problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(record.size(), 4);
    const QHash<QString, QJsonObject> lines = byPort(record);
    for (int i = 0; i < 4; ++i) {
        const Recorded want{QStringLiteral("COM%1").arg(i + 1), "accepted", {}, 0, "V1.0"};
        const QString wrong = mismatch(lines.value(want.port), want, hex);
        QVERIFY2(wrong.isEmpty(), qPrintable(want.port + QStringLiteral(": ") + wrong));
        QCOMPARE(lines.value(want.port).value("address").toString(), instruments[i]->link);
    }
    const QByteArray sent =
        frame('P') + QByteArray(text).replace("\r\n", "") + frame('+') + frame('B') + frame('V');
    for (const auto &instrument : instruments) {
        QCOMPARE(instrument->waitForExit(10000), 0);
        QCOMPARE(instrument->received(), sent);
    }
}

// A file that is not Intel HEX: the question is put and answered once for every port, and without
// --force nothing reaches any line.
void TestCliUpload::fileCheckIsAnsweredOnceForAllPorts_data() {
    QTest::addColumn<bool>("force");
    QTest::addColumn<int>("status");
    QTest::newRow("no") << false << 4;
    QTest::newRow("--force") << true << 1;
}

void TestCliUpload::fileCheckIsAnsweredOnceForAllPorts() {
    QFETCH(bool, force);
    QFETCH(int, status);

    QTemporaryDir dir;
    const QByteArray text = "shopping list\r\n";
    const QString hex = writeHex(dir, QStringLiteral("list.hex"), text);
    PtyPair lines[4];
    std::vector<std::unique_ptr<InstrumentReader>> readers;
    QStringList arguments{QStringLiteral("upload")};
    if (force)
        arguments << QStringLiteral("--force");
    QStringList map;
    for (int i = 0; i < 4; ++i) {
        readers.push_back(std::make_unique<InstrumentReader>(lines[i].masterFd()));
        arguments << QStringLiteral("--port") << QString::number(i + 1);
        map << QStringLiteral("%1=%2").arg(i + 1).arg(lines[i].slavePath());
    }
    Corvane corvane;
    corvane.start(arguments << hex, map.join(QLatin1Char(',')));
    QCOMPARE(corvane.finish(30000), status);

    const QString question = hex + QStringLiteral(" is not a valid Intel HEX file.");
    QCOMPARE(corvane.err().count(question), 1);
    QCOMPARE(corvane.err().count(QLatin1String("Answered ")), 1);
    for (const auto &reader : readers) {
        if (force)
            QVERIFY(reader->waitFor(4 + text.size() - 2, 10000));
        else
            QCOMPARE(reader->received(), QByteArray());
    }
    // Each port's upload on record: cancelled at the check, or sent and not answered.
    QString problem;
    const QList<QJsonObject> record = corvane.record(&problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(record.size(), 4);
    const QHash<QString, QJsonObject> recordedLines = byPort(record);
    for (int i = 0; i < 4; ++i) {
        const QString port = QStringLiteral("COM%1").arg(i + 1);
        const Recorded want = force ? Recorded{port, "not accepted", "no reply", 0, ""}
                                    : Recorded{port, "cancelled", "file check", 0, "-"};
        const QString wrong = mismatch(recordedLines.value(port), want, hex);
        QVERIFY2(wrong.isEmpty(), qPrintable(port + QStringLiteral(": ") + wrong));
    }
}

// A loopback plug that adds a byte to what it gives back: not accepted, and the program's own frame is
// no instrument's reply.
void TestCliUpload::damagedEchoIsNoAnswer() {
    QTemporaryDir dir;
    const QString hex = writeHex(dir, QStringLiteral("firmware.hex"), HexGen::file(4));
    PtyPair line;
    InstrumentReader loopback(line.masterFd(), InstrumentReader::Fast,
                              InstrumentReader::loopback(QByteArray(1, '\0')));
    Corvane corvane;
    corvane.start({QStringLiteral("upload"), QStringLiteral("--json"), QStringLiteral("--port"),
                   QStringLiteral("1"), hex},
                  QStringLiteral("1=") + line.slavePath());
    QCOMPARE(corvane.finish(30000), 1);
    const QStringList lines = corvane.out().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    const QJsonObject verdict = QJsonDocument::fromJson(lines.constLast().toUtf8()).object();
    QCOMPARE(verdict.value("event").toString(), QStringLiteral("verdict"));
    QCOMPARE(verdict.value("accepted").toBool(), false);
    QCOMPARE(verdict.value("reply").toString(), QString());
    QCOMPARE(verdict.value("reason").toString(), QStringLiteral("only echo"));
    QCOMPARE(corvane.lastErrLine(), NotAccepted);
    QVERIFY2(
        corvane.err().contains(QRegularExpression(QStringLiteral("^COM1 .* not accepted \\(only echo\\) "),
                                                  QRegularExpression::MultilineOption)),
        qPrintable(corvane.said()));
}

void TestCliUpload::uploadAndLogSayTheSameWord_data() {
    QTest::addColumn<QStringList>("instrumentOptions");
    QTest::addColumn<QString>("word");
    QTest::newRow("rejected") << QStringList{"--reject"} << "rejected";
    QTest::newRow("silent") << QStringList{"--silent"} << "no reply";
}

// The verdict's reason as `corvane upload --json` says it is the word `corvane log --json` reads back for
// the same upload.
void TestCliUpload::uploadAndLogSayTheSameWord() {
    QFETCH(QStringList, instrumentOptions);
    QFETCH(QString, word);
    QTemporaryDir dir;
    const QString hex = writeHex(dir, QStringLiteral("firmware.hex"), HexGen::file(4));
    InstrumentProcess instrument(dir.path());
    QVERIFY2(instrument.start(instrumentOptions), qPrintable(instrument.output()));
    Corvane upload;
    upload.start({QStringLiteral("upload"), QStringLiteral("--json"), QStringLiteral("--port"),
                  QStringLiteral("1"), hex},
                 QStringLiteral("1=") + instrument.link);
    QCOMPARE(upload.finish(30000), 1);
    const QJsonObject verdict =
        QJsonDocument::fromJson(upload.out().trimmed().section(QLatin1Char('\n'), -1).toUtf8()).object();
    QCOMPARE(verdict.value("event").toString(), QStringLiteral("verdict"));

    Corvane log;
    log.stateHome = upload.stateHome;
    log.start({QStringLiteral("log"), QStringLiteral("--json")}, QString());
    QCOMPARE(log.finish(10000), 0);
    const QStringList lines = log.out().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    const QJsonObject recorded = QJsonDocument::fromJson(lines[0].toUtf8()).object();
    QCOMPARE(verdict.value("reason").toString(), word);
    QCOMPARE(recorded.value("why").toString(), word);
    QCOMPARE(recorded.value("outcome").toString(), QStringLiteral("not accepted"));
}

// Lines that give back what they get, losing bytes here and there, seen from outside: never "accepted",
// whatever the copy of the "V" frame looks like; an instrument behind a half-duplex adapter still is.
void TestCliUpload::echoingLinesAreNeverAccepted() {
    QTemporaryDir dir;
    const QByteArray text = HexGen::file(8);
    const qsizetype data = QByteArray(text).replace("\r\n", "").size();
    const QString hex = writeHex(dir, QStringLiteral("firmware.hex"), text);
    const qsizetype plus = 4 + data; // where the "+" frame starts in what the line gets
    const qsizetype vFrame = plus + 8;
    auto random = std::make_shared<QRandomGenerator>(20240602u);
    struct Line {
        const char *what;
        InstrumentReader::Answer answer;
        bool accepted;
    };
    const Line plan[] = {
        {"a tenth of the bytes lost", echoing([random](qsizetype) { return random->bounded(10) != 0; }),
         false},
        {"silent until the + frame, then its 0 lost",
         echoing([plus](qsizetype i) { return i >= plus && i != plus + 2; }), false},
        {"a byte lost in the P frame, in the first 16 characters and in the V frame",
         echoing([vFrame](qsizetype i) { return i != 1 && i != 4 + 5 && i != vFrame + 2; }), false},
        {"a half-duplex adapter with the instrument behind it",
         echoing([](qsizetype) { return true; }, QByteArray("\x02V1.0\x04")), true},
    };
    std::vector<std::unique_ptr<PtyPair>> lines;
    std::vector<std::unique_ptr<InstrumentReader>> readers;
    std::vector<std::unique_ptr<Corvane>> runs;
    for (const Line &line : plan) {
        lines.push_back(std::make_unique<PtyPair>());
        readers.push_back(std::make_unique<InstrumentReader>(lines.back()->masterFd(), InstrumentReader::Fast,
                                                             line.answer));
        runs.push_back(std::make_unique<Corvane>());
        runs.back()->start({QStringLiteral("upload"), QStringLiteral("--json"), QStringLiteral("--port"),
                            QStringLiteral("1"), hex},
                           QStringLiteral("1=") + lines.back()->slavePath());
    }
    // Every line is looked at before the test says which were wrong.
    QStringList wrong;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        Corvane &corvane = *runs[i];
        const int status = corvane.finish(30000);
        const QStringList out = corvane.out().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const QJsonObject verdict =
            out.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(out.constLast().toUtf8()).object();
        const bool accepted = plan[i].accepted;
        if (status != (accepted ? 0 : 1) || verdict.value("event").toString() != QLatin1String("verdict") ||
            verdict.value("accepted").toBool() != accepted ||
            (accepted && verdict.value("reply").toString() != QLatin1String("V1.0")) ||
            corvane.lastErrLine() != (accepted ? Accepted : NotAccepted)) {
            wrong << QStringLiteral("%1: exit %2").arg(QLatin1String(plan[i].what)).arg(status);
            qWarning("%s\n%s", qPrintable(wrong.constLast()), qPrintable(corvane.said()));
        }
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("; "))));
}

// Started with standard input, output and error closed (from cron, or a service), it still uploads; a
// message said before the upload starts (here the port map's warning) goes nowhere.
void TestCliUpload::runsWithStandardStreamsClosed() {
    QTemporaryDir dir;
    const QByteArray text = HexGen::file(4);
    const QString hex = writeHex(dir, QStringLiteral("firmware.hex"), text);
    InstrumentProcess instrument(dir.path());
    QVERIFY2(instrument.start(), qPrintable(instrument.output()));
    Corvane corvane;
    corvane.start({QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$@\" <&- >&- 2>&-"), corvaneProgram(),
                   QStringLiteral("upload"), QStringLiteral("--port"), QStringLiteral("1"), hex},
                  QStringLiteral("1=%1,COM2=/nowhere").arg(instrument.link), {}, QStringLiteral("/bin/sh"));
    QCOMPARE(corvane.finish(30000), 0);
    QCOMPARE(instrument.waitForExit(10000), 0);
    QCOMPARE(instrument.received(),
             frame('P') + QByteArray(text).replace("\r\n", "") + frame('+') + frame('B') + frame('V'));
}

// A Latin-1 name from an older share: opened by its bytes, shown with the byte escaped, in any locale.
void TestCliUpload::fileNameThatIsNotUtf8Uploads_data() {
    QTest::addColumn<QString>("locale");
    QTest::newRow("C") << QStringLiteral("C");
    QTest::newRow("C.UTF-8") << QStringLiteral("C.UTF-8");
}

void TestCliUpload::fileNameThatIsNotUtf8Uploads() {
    QFETCH(QString, locale);

    QTemporaryDir dir;
    const QByteArray text = HexGen::file(3);
    const QByteArray path = QFile::encodeName(dir.path()) + "/r\xe9glage.hex";
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, text.constData(), size_t(text.size())), ssize_t(text.size()));
    ::close(fd);
    // Qt's own clean-up reads names as UTF-8 and would miss this one.
    const auto removeFile = qScopeGuard([&] { ::unlink(path.constData()); });
    InstrumentProcess instrument(dir.path());
    QVERIFY2(instrument.start(), qPrintable(instrument.output()));
    qputenv("LC_ALL", locale.toLatin1());
    Corvane corvane;
    // The name's bytes go through the shell as they are; a QString argument could not carry them.
    corvane.start({QStringLiteral("-c"),
                   QStringLiteral("exec \"$0\" upload --json --port 1 \"$1/$(printf 'r\\351glage.hex')\""),
                   corvaneProgram(), dir.path()},
                  QStringLiteral("1=") + instrument.link, {}, QStringLiteral("/bin/sh"));
    qunsetenv("LC_ALL");
    const int status = corvane.finish(30000);
    QVERIFY2(status == 0, qPrintable(corvane.said() + instrument.output()));
    QCOMPARE(instrument.waitForExit(10000), 0);
    QCOMPARE(instrument.received(),
             frame('P') + QByteArray(text).replace("\r\n", "") + frame('+') + frame('B') + frame('V'));
    const QJsonObject start =
        QJsonDocument::fromJson(corvane.out().section(QLatin1Char('\n'), 0, 0).toUtf8()).object();
    QCOMPARE(start.value("file").toString(), dir.path() + QStringLiteral("/r\\xe9glage.hex"));
    // The record stays JSON that any reader takes, with the file's bytes and its true fingerprint.
    QString problem;
    const QList<QJsonObject> record = corvane.record(&problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(record.size(), 1);
    QCOMPARE(record[0].value("file").toString(), dir.path() + QStringLiteral("/r\\xe9glage.hex"));
    QCOMPARE(record[0].value("file_sha256").toString(),
             QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex()));
}

// What the check read is what goes out: the file replaced after the check, or growing while it is
// sent, changes nothing at the instrument.
void TestCliUpload::fileChangedOnDiskSendsTheCheckedBytes_data() {
    QTest::addColumn<QString>("when"); // what the program says first
    QTest::addColumn<bool>("append");
    QTest::newRow("replaced after the check") << QStringLiteral(": Downloading ") << false;
    QTest::newRow("appended to while it is sent") << QStringLiteral(": sending ") << true;
}

void TestCliUpload::fileChangedOnDiskSendsTheCheckedBytes() {
    QFETCH(QString, when);
    QFETCH(bool, append);

    QTemporaryDir dir;
    const QByteArray text = HexGen::file(20);
    const QString hex = writeHex(dir, QStringLiteral("firmware.hex"), text);
    InstrumentProcess instrument(dir.path());
    QVERIFY2(instrument.start({QStringLiteral("--rate"), QStringLiteral("960")}),
             qPrintable(instrument.output()));
    Corvane corvane;
    corvane.start({QStringLiteral("upload"), QStringLiteral("--port"), QStringLiteral("1"), hex},
                  QStringLiteral("1=") + instrument.link);
    QVERIFY2(corvane.waitForOutput(when, 10000), qPrintable(corvane.said()));
    QFile file(hex);
    if (append) {
        QVERIFY(file.open(QIODevice::Append));
        file.write(HexGen::file(100));
    } else {
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("NOT HEX AT ALL\r\n");
    }
    file.close();
    QCOMPARE(corvane.finish(30000), 0);
    QCOMPARE(instrument.waitForExit(10000), 0);
    QCOMPARE(instrument.received(),
             frame('P') + QByteArray(text).replace("\r\n", "") + frame('+') + frame('B') + frame('V'));
}

void TestCliUpload::interrupted_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("json");
    QTest::addColumn<int>("status");

    QTest::newRow("Ctrl-C") << int(SIGINT) << false << 130;
    QTest::newRow("SIGTERM, --json") << int(SIGTERM) << true << 130;
    // The terminal closed, or the ssh connection dropped.
    QTest::newRow("SIGHUP") << int(SIGHUP) << false << 129;
}

// Mid-stream: every port closed, its lock file gone, 130, and nothing more on the line.
void TestCliUpload::interrupted() {
    QFETCH(int, signalNumber);
    QFETCH(bool, json);
    QFETCH(int, status);

    QTemporaryDir dir;
    const QString hex = writeHex(dir, QStringLiteral("firmware.hex"), HexGen::file(45));
    InstrumentProcess instrument(dir.path());
    QVERIFY2(instrument.start({QStringLiteral("--rate"), QStringLiteral("960")}),
             qPrintable(instrument.output()));

    Corvane corvane;
    QStringList arguments{QStringLiteral("upload"), QStringLiteral("--port"), instrument.link, hex};
    if (json)
        arguments.insert(1, QStringLiteral("--json"));
    corvane.start(arguments, QString());
    QVERIFY2(corvane.waitForOutput(
                 json ? QStringLiteral("\"stage\":\"sending\"") : QStringLiteral(": sending"), 10000),
             qPrintable(corvane.said()));
    QTest::qWait(300);
    // Qt names the lock after the device the link leads to.
    const QString lock = heldLockFile(QFileInfo(instrument.link).canonicalFilePath());
    QVERIFY2(!lock.isEmpty(), "the port's lock file is not where Qt puts it");
    ::kill(pid_t(corvane.process.processId()), signalNumber);
    QCOMPARE(corvane.finish(5000), status);
    QVERIFY2(!QFile::exists(lock), qPrintable(lock + QStringLiteral(" left behind")));
    QCOMPARE(corvane.lastErrLine(),
             QStringLiteral("Interrupted: the port was closed before the upload ended."));
    if (!json)
        QVERIFY2(QRegularExpression(QStringLiteral("\\nPORT +DEVICE +VERDICT +TIME +REPLY\\n.* interrupted "))
                     .match(corvane.out())
                     .hasMatch(),
                 qPrintable(corvane.said()));
    if (json) {
        const QString last = corvane.out().trimmed().section(QLatin1Char('\n'), -1);
        const QJsonObject event = QJsonDocument::fromJson(last.toUtf8()).object();
        QCOMPARE(event.value("event").toString(), QStringLiteral("failure"));
        QCOMPARE(event.value("interrupted").toBool(), true);
        QCOMPARE(event.value("exit").toInt(), 130);
    }
    // The instrument saw the port close, and none of the frames that would have followed the file.
    QTRY_VERIFY2_WITH_TIMEOUT(instrument.output().contains(QLatin1String("\nclose at ")),
                              qPrintable(instrument.output()), 5000);
    QTest::qWait(500);
    QVERIFY2(!instrument.output().contains(QLatin1String("frame +0")), qPrintable(instrument.output()));
    // On record as interrupted.
    QString problem;
    const QList<QJsonObject> record = corvane.record(&problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(record.size(), 1);
    const QString wrong = mismatch(record[0], {instrument.link, "interrupted", {}, 0, "-"}, hex);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

// Two commands of two instruments each, at the same time, into one record: four whole lines.
void TestCliUpload::twoProcessesAtOnceRecordWholeLines() {
    QTemporaryDir dir;
    const QString hex = writeHex(dir, QStringLiteral("firmware.hex"), HexGen::file(8));
    QTemporaryDir dirs[4];
    std::unique_ptr<InstrumentProcess> instruments[4];
    for (int i = 0; i < 4; ++i) {
        instruments[i] = std::make_unique<InstrumentProcess>(dirs[i].path());
        QVERIFY2(instruments[i]->start(), qPrintable(instruments[i]->output()));
    }
    Corvane corvanes[2];
    for (int c = 0; c < 2; ++c) {
        corvanes[c].stateHome = dir.filePath(QStringLiteral("state"));
        corvanes[c].start({QStringLiteral("upload"), QStringLiteral("--port"), instruments[2 * c]->link,
                           QStringLiteral("--port"), instruments[2 * c + 1]->link, hex},
                          QString());
    }
    for (Corvane &corvane : corvanes)
        QCOMPARE(corvane.finish(30000), 0);

    QString problem;
    const QList<QJsonObject> record = corvanes[0].record(&problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(record.size(), 4);
    const QHash<QString, QJsonObject> lines = byPort(record);
    for (const auto &instrument : instruments) {
        const QString wrong =
            mismatch(lines.value(instrument->link), {instrument->link, "accepted", {}, 0, "V1.0"}, hex);
        QVERIFY2(wrong.isEmpty(), qPrintable(instrument->link + QStringLiteral(": ") + wrong));
    }
}

void TestCliUpload::recordThatCannotBeWrittenChangesNothing_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason");
    // Both hold for root too, whom no permission stops.
    QTest::newRow("the state folder is a file") << "file" << qt_error_string(ENOTDIR);
    QTest::newRow("a link planted where the record goes") << "link"
                                                          << "Is a symbolic link";
}

// Two instruments, a record that cannot be written: each gets the same bytes with the same waits and
// gives the same verdict; the command's status and last line are those of any successful run, and it
// says once, before them, why nothing was recorded.
void TestCliUpload::recordThatCannotBeWrittenChangesNothing() {
    QFETCH(QString, how);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("state"));
    if (how == QLatin1String("file")) {
        writeHex(dir, QStringLiteral("state"), "not a folder");
    } else {
        // Someone else's file, when the tests run as root.
        writeHex(dir, QStringLiteral("victim"), "victim\n");
        if (::geteuid() == 0)
            QCOMPARE(
                ::chown(QFile::encodeName(dir.filePath(QStringLiteral("victim"))).constData(), 65534, 65534),
                0);
        QVERIFY(QDir().mkpath(state + QStringLiteral("/corvane")));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("victim")), RecordCheck::recordPath(state)));
    }
    const QByteArray text = HexGen::file(8);
    const QString hex = writeHex(dir, QStringLiteral("firmware.hex"), text);
    QTemporaryDir dirs[2];
    std::unique_ptr<InstrumentProcess> instruments[2];
    for (int i = 0; i < 2; ++i) {
        instruments[i] = std::make_unique<InstrumentProcess>(dirs[i].path());
        QVERIFY2(instruments[i]->start({QStringLiteral("--rate"), QStringLiteral("960")}),
                 qPrintable(instruments[i]->output()));
    }
    Corvane corvane;
    corvane.stateHome = state;
    corvane.start({QStringLiteral("upload"), QStringLiteral("--port"), QStringLiteral("1"),
                   QStringLiteral("--port"), QStringLiteral("2"), hex},
                  QStringLiteral("1=%1,2=%2").arg(instruments[0]->link, instruments[1]->link));
    QCOMPARE(corvane.finish(30000), 0);
    QCOMPARE(
        corvane.lastErrLine(),
        QStringLiteral("The upload was successful on all 2 instruments.  Please turn them off and back on."));
    const QString said = QStringLiteral("The upload record could not be written: ");
    QCOMPARE(corvane.err().count(said), 1);
    QVERIFY2(corvane.err().contains(QRegularExpression(
                 QRegularExpression::escape(said) + QStringLiteral(".*") + QRegularExpression::escape(state) +
                 QStringLiteral(".*: ") + QRegularExpression::escape(reason) + QStringLiteral("\\.\n"))),
             qPrintable(corvane.said()));
    QVERIFY2(corvane.out().contains(QRegularExpression(QStringLiteral("^COM1 .* accepted "),
                                                       QRegularExpression::MultilineOption)),
             qPrintable(corvane.out()));

    const QByteArray sent =
        frame('P') + QByteArray(text).replace("\r\n", "") + frame('+') + frame('B') + frame('V');
    for (const auto &instrument : instruments) {
        QCOMPARE(instrument->waitForExit(10000), 0);
        QCOMPARE(instrument->received(), sent);
        // The waits as the instrument measured them between the bytes it received (when it noticed the
        // port open says nothing about the program), and the verdict's 200 ms before the port closed (the
        // last time: the port test closed it first).
        const QString wrongWait = instrument->waitsOutside(2000, 5000, WaitSlackMs);
        QVERIFY2(wrongWait.isEmpty(), qPrintable(wrongWait));
        const qint64 verdictMs = instrument->output()
                                     .section(QStringLiteral("\nclose at "), -1)
                                     .section(QStringLiteral("ms"), 0, 0)
                                     .toLongLong() -
                                 instrument->milliseconds(QStringLiteral("frame V0 at "));
        QVERIFY2(verdictMs >= 190 && verdictMs < 200 + WaitSlackMs, qPrintable(instrument->output()));
        QVERIFY2(instrument->output().contains(QLatin1String("\nreply V1.0 at ")),
                 qPrintable(instrument->output()));
    }
    if (how == QLatin1String("link")) {
        QFile victim(dir.filePath(QStringLiteral("victim")));
        QVERIFY(victim.open(QIODevice::ReadOnly));
        QCOMPARE(victim.readAll(), QByteArray("victim\n"));
    }
}

// corvane log on a record of two files with a damaged line and a reply holding control characters: the
// table newest last, --port, -n and --json, a note for the damaged line, nothing raw on the terminal.
void TestCliUpload::logReadsTheRecordBack() {
    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("state"));
    const QString path = RecordCheck::recordPath(state);
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    const auto entry = [](int minute, const QString &port, const QString &outcome, const QString &reply) {
        RecordEntry e;
        e.started = QDateTime(QDate(2024, 5, 2), QTime(9, minute), Qt::UTC);
        e.ended = e.started.addSecs(18);
        e.port = port;
        e.com = port.startsWith(QLatin1String("COM")) ? port.mid(3).toInt() : 0;
        e.address = e.com ? QStringLiteral("/dev/ttyUSB%1").arg(e.com) : port;
        e.device = QStringLiteral("FT232R USB UART");
        e.serialNumber = QStringLiteral("A5028%1").arg(minute);
        e.file = QStringLiteral("/srv/fw/firmware-%1.hex").arg(minute);
        e.fileSha256 = QStringLiteral("%1").arg(minute, 2, 10, QLatin1Char('0')).repeated(32);
        e.outcome = outcome;
        if (outcome == QLatin1String("not accepted"))
            e.why = QStringLiteral("rejected");
        if (!reply.isEmpty())
            e.reply = reply;
        return e.toJsonLine();
    };
    const QByteArray older = entry(1, "COM1", "accepted", "V1.0") + entry(2, "COM2", "accepted", "V1.0");
    const QByteArray damaged = "{\"started\":\"2024-05-02T09:04:00.000Z\",\"outc\n";
    const QByteArray newer = entry(3, "COM1", "not accepted", QString::fromLatin1("E\x1b[31mbad\x07")) +
                             damaged + entry(5, "/dev/ttyACM0", "interrupted", QString()) +
                             entry(6, "COM1", "accepted", "V1.0");
    writeHex(dir, QStringLiteral("state/corvane/uploads.jsonl.1"), older);
    writeHex(dir, QStringLiteral("state/corvane/uploads.jsonl"), newer);

    const auto log = [&](const QStringList &options, QString *err = nullptr) {
        Corvane corvane;
        corvane.stateHome = state;
        corvane.start(QStringList{QStringLiteral("log")} + options, QString());
        const int status = corvane.finish(10000);
        if (err)
            *err = corvane.err();
        return status == 0 ? corvane.out() : QStringLiteral("exit %1: %2").arg(status).arg(corvane.said());
    };

    QString err;
    const QString table = log({}, &err);
    const QStringList rows = table.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 1 + 5);
    QVERIFY2(rows[0].startsWith(QLatin1String("TIME  ")) && rows[0].contains(QLatin1String("SHA-256")) &&
                 rows[0].endsWith(QLatin1String("REPLY")),
             qPrintable(table));
    const QRegularExpression first(
        QStringLiteral("^2024-05-02 09:01:00  COM1 +ttyUSB1 \u00B7 FT232R USB UART "
                       "\u00B7 S/N A50281  +firmware-1\\.hex +010101010101  +"
                       "accepted +V1\\.0$"));
    QVERIFY2(first.match(rows[1]).hasMatch(), qPrintable(rows[1]));
    QVERIFY2(rows[3].contains(QLatin1String("not accepted (rejected)  E\\x1b[31mbad\\x07")),
             qPrintable(rows[3]));
    QVERIFY2(rows[4].contains(QLatin1String(" interrupted ")), qPrintable(rows[4]));
    QVERIFY2(rows[5].startsWith(QLatin1String("2024-05-02 09:06:00  COM1 ")), qPrintable(rows[5]));
    for (const QChar c : table)
        QVERIFY2(c == QLatin1Char('\n') || (c.unicode() >= 0x20 && c.unicode() != 0x7F), qPrintable(table));
    QCOMPARE(err, QStringLiteral("corvane: %1, line 2: ").arg(path) + err.section(QStringLiteral(": "), 2));
    QVERIFY2(err.contains(QLatin1String("not JSON")) && err.endsWith(QLatin1String(" (skipped)\n")),
             qPrintable(err));

    const QStringList last2 =
        log({QStringLiteral("-n"), QStringLiteral("2")}).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(last2.size(), 1 + 2);
    QVERIFY(last2[1].startsWith(QLatin1String("2024-05-02 09:05:00  /dev/ttyACM0 ")));

    const QStringList com1 =
        log({QStringLiteral("--port"), QStringLiteral("1")}).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(com1.size(), 1 + 3);
    for (int i = 1; i < com1.size(); ++i)
        QVERIFY2(com1[i].mid(21).startsWith(QLatin1String("COM1 ")), qPrintable(com1[i]));

    // As stored: byte for byte, the newest last.
    const QString json = log({QStringLiteral("--json"), QStringLiteral("-n"), QStringLiteral("3")});
    const QList<QByteArray> stored = newer.split('\n');
    QCOMPARE(json.toUtf8(), stored[0] + '\n' + stored[2] + '\n' + stored[3] + '\n');

    // No record yet, and a wrong count.
    QString none;
    QTemporaryDir empty;
    Corvane nothing;
    nothing.stateHome = empty.path();
    nothing.start({QStringLiteral("log")}, QString());
    QCOMPARE(nothing.finish(10000), 0);
    QCOMPARE(nothing.out(), QString());
    QVERIFY2(nothing.err().contains(QLatin1String("No upload has been recorded yet")),
             qPrintable(nothing.said()));
    QVERIFY(log({QStringLiteral("-n"), QStringLiteral("0")}).startsWith(QLatin1String("exit 2: ")));
}

void TestCliUpload::logReadsOnlyRegularFiles_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("a FIFO") << "fifo";
    QTest::newRow("a device") << "device";
}

// A FIFO opened for reading waits for a writer, a device never ends: either in the record's place is said
// at once, and nothing is read from it.
void TestCliUpload::logReadsOnlyRegularFiles() {
    QFETCH(QString, what);
    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("state"));
    const QString path = RecordCheck::recordPath(state);
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    if (what == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    Corvane corvane;
    corvane.stateHome = state;
    corvane.start({QStringLiteral("log")}, QString());
    QCOMPARE(corvane.finish(5000), 1);
    QCOMPARE(corvane.err(), QStringLiteral("corvane: cannot read %1: not a regular file\n").arg(path));
    QCOMPARE(corvane.out(), QString());
}

// A file named relative to a working directory deeper than PATH_MAX (bash can go there; dash cannot): it
// is sent, and the record keeps its whole path.
void TestCliUpload::relativeFileInADeepFolderIsRecordedWhole() {
    QTemporaryDir dir;
    const QString name(200, QLatin1Char('d'));
    // QDir cannot remove what is deeper than PATH_MAX; rm can.
    const struct Remover {
        QString path;
        ~Remover() { QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), path}); }
    } remover{dir.filePath(name)};
    QString deep = dir.path();
    QString cds;
    int folder = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY);
    QVERIFY(folder >= 0);
    for (int i = 0; i < 25; ++i) {
        QCOMPARE(::mkdirat(folder, name.toLatin1().constData(), 0700), 0);
        const int next = ::openat(folder, name.toLatin1().constData(), O_RDONLY | O_DIRECTORY);
        ::close(folder);
        folder = next;
        QVERIFY(folder >= 0);
        deep += QLatin1Char('/') + name;
        cds += QStringLiteral("cd %1 && ").arg(name);
    }
    QVERIFY(deep.size() > 5000);
    const QByteArray text = HexGen::file(2);
    const int file = ::openat(folder, "f.hex", O_WRONLY | O_CREAT, 0600);
    ::close(folder);
    QVERIFY(file >= 0 && ::write(file, text.constData(), size_t(text.size())) == text.size());
    ::close(file);

    QTemporaryDir instrumentDir;
    InstrumentProcess instrument(instrumentDir.path());
    QVERIFY2(instrument.start(), qPrintable(instrument.output()));
    Corvane corvane;
    corvane.start({QStringLiteral("-c"),
                   QStringLiteral("cd %1 && %2exec \"$0\" upload --port 1 f.hex").arg(dir.path(), cds),
                   corvaneProgram()},
                  QStringLiteral("1=") + instrument.link, {}, QStringLiteral("bash"));
    QCOMPARE(corvane.finish(30000), 0);
    QString problem;
    const QList<QJsonObject> lines = RecordCheck::lines(RecordCheck::recordPath(corvane.stateHome), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].value(QStringLiteral("file")).toString(), deep + QStringLiteral("/f.hex"));
    QCOMPARE(lines[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("accepted"));
}

void TestCliUpload::portsAndHelpWithoutDisplay() {
    Corvane help;
    help.start({QStringLiteral("--help")}, QString());
    QCOMPARE(help.finish(10000), 0);
    QVERIFY2(help.out().contains(QLatin1String("corvane upload [--port PORT]... [--retries N]")),
             qPrintable(help.said()));
    QVERIFY2(help.out().contains(QLatin1String("130  interrupted")), qPrintable(help.said()));
    QVERIFY2(help.out().contains(QLatin1String("129  the terminal closed (SIGHUP)")),
             qPrintable(help.said()));

    QTemporaryDir dir;
    PtyPair line;
    const QString link = dir.filePath(QStringLiteral("instrument"));
    QVERIFY(QFile::link(line.slavePath(), link));
    Corvane ports;
    ports.start({QStringLiteral("ports")}, QStringLiteral("2=%1,3=%2/absent").arg(link, dir.path()));
    QCOMPARE(ports.finish(10000), 0);
    const QStringList lines = ports.out().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], QStringLiteral("Port map: CORVANE_PORT_MAP (environment)"));
    // The device a link leads to is named, as the system names it.
    QCOMPARE(lines[1], QStringLiteral("COM2  %1  %2").arg(link, line.slavePath().mid(5)));
    QCOMPARE(line.read(50), QByteArray());
}

// The program started through PATH where /proc is not mounted, in a folder that holds a window module at
// ../lib/corvane/, with another on the library search path: it loads its own, from where it really is.
void TestCliUpload::plantedWindowModuleNeverRuns() {
#ifndef PLANTED_WINDOW_MODULE
    QSKIP("the window is part of the program here");
#else
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the sanitizers cannot run a program without /proc");
#endif
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (::geteuid() != 0 || unshare.isEmpty())
        QSKIP("needs root and unshare to start the program without /proc");
    QTemporaryDir dir;
    const QString work = dir.filePath(QStringLiteral("work"));
    QVERIFY(QDir().mkpath(work) && QDir().mkpath(dir.filePath(QStringLiteral("lib/corvane"))));
    QVERIFY(QFile::copy(QStringLiteral(PLANTED_WINDOW_MODULE),
                        dir.filePath(QStringLiteral("lib/corvane/corvane-window.so"))));
    QVERIFY(QFile::copy(QStringLiteral(PLANTED_WINDOW_MODULE), work + QStringLiteral("/corvane-window.so")));

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("PATH"), QFileInfo(corvaneProgram()).absolutePath() + QLatin1Char(':') +
                                           env.value(QStringLiteral("PATH")));
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), work);
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(work);
    process.start(unshare,
                  {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                   QStringLiteral("mount -t tmpfs none /proc && test ! -e /proc/self && exec corvane")});
    QVERIFY(process.waitForFinished(30000));
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(!err.contains(QLatin1String("PLANTED")), qPrintable(err));
    // The program's own module ran: there is no display here, which it says.
    QCOMPARE(process.exitCode(), 1);
    QVERIFY2(err.startsWith(QLatin1String("Corvane cannot open its window: no graphical display was found")),
             qPrintable(err));
#endif
}

// Piped, the default says each stage and each 10 %, then the table; -q only the last line (and errors);
// -v each box's whole text as well. The output is no terminal here, as in a log.
void TestCliUpload::howMuchIsSaid_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("hex"); // a file that passes the Intel HEX check
    QTest::addColumn<QStringList>("instrumentOptions");
    QTest::addColumn<int>("status");

    QTest::newRow("default") << QStringList{} << true << QStringList{"--rate", "960"} << 0;
    QTest::newRow("-q, rejected") << QStringList{"-q"} << true << QStringList{"--reject"} << 1;
    QTest::newRow("-v, rejected") << QStringList{"-v"} << true << QStringList{"--reject"} << 1;
    QTest::newRow("-v, File Check answered by --force")
        << QStringList{"-v", "--force"} << false << QStringList{} << 1;
}

void TestCliUpload::howMuchIsSaid() {
    QFETCH(QStringList, options);
    QFETCH(bool, hex);
    QFETCH(QStringList, instrumentOptions);
    QFETCH(int, status);

    QTemporaryDir dir;
    // At 960 B/s some 7 s of sending: each 10 % step lasts longer than the output's tick.
    const QString file = writeHex(dir, QStringLiteral("firmware.hex"),
                                  hex ? HexGen::file(150) : QByteArray("shopping list\r\n"));
    InstrumentProcess instrument(dir.path());
    QVERIFY2(instrument.start(instrumentOptions), qPrintable(instrument.output()));
    // The pty the link leads to, as the reasons name it (the link goes with the instrument).
    const QString pty = QFileInfo(instrument.link).canonicalFilePath().mid(5);
    Corvane corvane;
    corvane.start(QStringList{QStringLiteral("upload"), QStringLiteral("--port"), QStringLiteral("1")} +
                      options + QStringList{file},
                  QStringLiteral("1=") + instrument.link);
    QCOMPARE(corvane.finish(30000), status);
    const QString out = corvane.out();
    const QString err = corvane.err();

    if (options.contains(QLatin1String("-q"))) {
        QCOMPARE(out, QString());
        QCOMPARE(err, NotAccepted + QLatin1Char('\n'));
        return;
    }
    // The table, and the verdict's message before the last line.
    QVERIFY2(out.contains(QRegularExpression(QStringLiteral("^PORT +DEVICE +VERDICT"),
                                             QRegularExpression::MultilineOption)),
             qPrintable(corvane.said()));
    if (options.contains(QLatin1String("-v")) && hex) {
        // The Upload Error box whole, as the window shows it: its text, a blank line, its reason.
        const QString box =
            QStringLiteral("COM1: The upload was unsuccessful.\n\n      The instrument on COM1 "
                           "\u00b7 %1 answered \"E rejected\": it did not take the firmware.")
                .arg(pty);
        QVERIFY2(err.contains(box), qPrintable(corvane.said()));
        return;
    }
    if (options.contains(QLatin1String("-v"))) {
        // The File Check box as the window shows it: its lines kept, not run together.
        const QString box = file + QStringLiteral(" is not a valid Intel HEX file.\n\nLine 1: ");
        QVERIFY2(err.contains(box), qPrintable(corvane.said()));
        QVERIFY2(err.contains(QLatin1String(".\n\nSend it to the machine anyway?\n")),
                 qPrintable(corvane.said()));
        QVERIFY2(out.contains(QLatin1String("COM1: asking the instrument whether it accepted the file\n")),
                 qPrintable(out));
        return;
    }
    // Each 10 % step once, in order, up to the whole file on the line.
    const QRegularExpression step(
        QStringLiteral(
            "^COM1: (\\d+)%  \\d+/\\d+ lines  \\d+ chars/s  (\\d+:\\d\\d left|all sent, waiting for the "
            "instrument)$"),
        QRegularExpression::MultilineOption);
    QList<int> tenths;
    for (auto it = step.globalMatch(out); it.hasNext();)
        tenths << it.next().captured(1).toInt() / 10;
    QVERIFY2(tenths.size() >= 8 && tenths.constLast() == 10, qPrintable(out));
    for (qsizetype i = 1; i < tenths.size(); ++i)
        QVERIFY2(tenths[i] > tenths[i - 1], qPrintable(out));
    QVERIFY2(out.indexOf(QLatin1String("COM1: sending ")) < step.match(out).capturedStart(), qPrintable(out));
    QVERIFY2(err.endsWith(Accepted + QLatin1Char('\n')), qPrintable(err));
}

// The completion the package installs, loaded into bash as bash-completion loads it.
void TestCliUpload::bashCompletion_data() {
    QTest::addColumn<QString>("line"); // the words typed, the last one being completed
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("commands") << "corvane "
                              << QStringList{"upload", "ports", "log", "-V", "--version", "-h", "--help"};
    QTest::newRow("a command begun") << "corvane u" << QStringList{"upload"};
    QTest::newRow("upload's options")
        << "corvane upload --"
        << QStringList{"--port", "--retries", "--force", "--tag", "--json", "--quiet", "--verbose", "--help"};
    QTest::newRow("short options") << "corvane upload -q -"
                                   << QStringList{"--port", "--retries", "--force", "--tag",     "--json",
                                                  "-q",     "--quiet",   "-v",      "--verbose", "--help"};
    QTest::newRow("log's options") << "corvane log --"
                                   << QStringList{"--port", "--since", "--until", "--outcome", "--file",
                                                  "--tag",  "--json",  "--csv",   "--verify",  "--help"};
    QTest::newRow("outcomes") << "corvane log --outcome "
                              << QStringList{"accepted",  "not-accepted", "failed",
                                             "cancelled", "interrupted",  "closed"};
    QTest::newRow("ports") << "corvane ports --" << QStringList{"--check", "--help"};
    QTest::newRow("COM numbers there are") << "corvane upload --port " << QStringList{"COM3"};
    QTest::newRow("HEX files and folders")
        << "corvane upload --port COM3 %dir/" << QStringList{"%dir/fw.HEX", "%dir/sub"};
}

void TestCliUpload::bashCompletion() {
    QFETCH(QString, line);
    QFETCH(QStringList, expected);
    const QString script = QFINDTESTDATA("../packaging/corvane.bash-completion");
    QVERIFY(!script.isEmpty());
    if (QStandardPaths::findExecutable(QStringLiteral("bash")).isEmpty())
        QSKIP("no bash");

    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    writeHex(dir, QStringLiteral("fw.HEX"), HexGen::file(1));
    writeHex(dir, QStringLiteral("notes.txt"), "x");
    PtyPair com3;
    line.replace(QLatin1String("%dir"), dir.path());
    for (QString &word : expected)
        word.replace(QLatin1String("%dir"), dir.path());

    QProcess bash;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), QFileInfo(corvaneProgram()).absolutePath() + QLatin1Char(':') +
                                           env.value(QStringLiteral("PATH")));
    env.insert(QStringLiteral("CORVANE_PORT_MAP"),
               QStringLiteral("3=%1,4=%2/absent").arg(com3.slavePath(), dir.path()));
    bash.setProcessEnvironment(env);
    // The line split as bash splits it for completion; a line ending in a blank completes an empty word.
    bash.start(QStringLiteral("bash"),
               {QStringLiteral("-c"),
                QStringLiteral(
                    "source \"$1\"; read -ra COMP_WORDS <<<\"$2\"; [[ $2 == *' ' ]] && COMP_WORDS+=(''); "
                    "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _corvane; printf '%s\\n' \"${COMPREPLY[@]}\""),
                QStringLiteral("bash"), script, line});
    QVERIFY(bash.waitForFinished(20000));
    QCOMPARE(bash.exitCode(), 0);
    QStringList got =
        QString::fromLocal8Bit(bash.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    got.sort();
    expected.sort();
    QCOMPARE(got, expected);
}

// A device this user may not open is listed as such, with what to do, and an upload without --port says
// why there is no port. Root opens any device, so as root the program runs as nobody, for whom a
// pseudo-terminal (root's, mode 620) is shut; otherwise the device's mode shuts out its owner.
void TestCliUpload::portsNamesDevicesThisUserMayNotOpen() {
    PtyPair shut, open;
    QVERIFY(shut.isValid() && open.isValid());
    const bool root = ::geteuid() == 0;
    QStringList prefix;
    if (root) {
        if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("setpriv (util-linux) is needed to run the program as another user");
        prefix = QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                             QStringLiteral("--clear-groups"), corvaneProgram()};
        QVERIFY(::chmod(QFile::encodeName(open.slavePath()).constData(), 0666) == 0);
    } else {
        QVERIFY(::chmod(QFile::encodeName(shut.slavePath()).constData(), 0) == 0);
    }
    const QString program = root ? QStringLiteral("setpriv") : corvaneProgram();
    QTemporaryDir dir;
    QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                  QFileDevice::WriteOther | QFileDevice::ExeOther));
    const QString hex = writeHex(dir, QStringLiteral("firmware.hex"), HexGen::file(2));
    QFile::setPermissions(hex, QFileDevice::ReadOwner | QFileDevice::ReadOther);

    Corvane ports;
    ports.stateHome = dir.path();
    ports.start(prefix + QStringList{QStringLiteral("ports")},
                QStringLiteral("2=%1,3=%2").arg(shut.slavePath(), open.slavePath()), {}, program);
    QCOMPARE(ports.finish(10000), 0);
    const QStringList lines = ports.out().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    // The columns are padded to the longest entry (/dev/pts/9 beside /dev/pts/10): read them as columns.
    const QRegularExpression gap(QStringLiteral(" {2,}"));
    QCOMPARE(lines[1].split(gap),
             (QStringList{QStringLiteral("COM2"), shut.slavePath(), QStringLiteral("no permission")}));
    QVERIFY2(lines[2].split(gap).mid(0, 2) == (QStringList{QStringLiteral("COM3"), open.slavePath()}),
             qPrintable(ports.said()));
    QVERIFY2(ports.err().contains(QStringLiteral("may not open them: COM2 (%1).").arg(shut.slavePath())),
             qPrintable(ports.said()));
    QVERIFY2(ports.err().contains(QLatin1String("sudo usermod -aG dialout ")), qPrintable(ports.said()));

    // Only the refused device: an upload has no port to take, and says why.
    Corvane upload;
    upload.stateHome = dir.path();
    upload.start(prefix + QStringList{QStringLiteral("upload"), hex}, QStringLiteral("2=") + shut.slavePath(),
                 {}, program);
    QCOMPARE(upload.finish(10000), 3);
    QVERIFY2(upload.lastErrLine().contains(QStringLiteral("No COM port found")) &&
                 upload.lastErrLine().contains(QStringLiteral("is not in the serial group dialout")),
             qPrintable(upload.said()));
    QCOMPARE(shut.read(50), QByteArray());
}

// A settings file that tries to name ports and fails: every command says where, and no port is used,
// never the built-in table.
void TestCliUpload::portMapThatCannotBeReadOffersNoPort() {
    QTemporaryDir config;
    QVERIFY(QDir(config.path()).mkpath(QStringLiteral("corvane")));
    const QString ini = config.filePath(QStringLiteral("corvane/corvane.ini"));
    writeHex(config, QStringLiteral("corvane/corvane.ini"), "[Ports]\n5=/dev/serial/by-id/usb-lab-3\n");
    const QString hex = writeHex(config, QStringLiteral("firmware.hex"), HexGen::file(2));
    const QString where = ini + QStringLiteral(", line 1: the group is written \"[Ports]\"");

    Corvane ports;
    ports.start({QStringLiteral("ports")}, QString(), config.path());
    QCOMPARE(ports.finish(10000), 3);
    QVERIFY2(ports.lastErrLine().contains(where), qPrintable(ports.said()));
    QVERIFY2(!ports.out().contains(QLatin1String("COM")), qPrintable(ports.said()));

    Corvane upload;
    upload.start({QStringLiteral("upload"), QStringLiteral("--port"), QStringLiteral("5"), hex}, QString(),
                 config.path());
    QCOMPARE(upload.finish(10000), 3);
    QVERIFY2(
        upload.lastErrLine().startsWith(QStringLiteral("corvane: The port map cannot be used: ") + where),
        qPrintable(upload.said()));
}

// Entries dropped or overruled are said, each where it stands; the entries that stand are used.
void TestCliUpload::portMapWarningsAreSaid() {
    PtyPair line;
    Corvane ports;
    ports.start({QStringLiteral("ports")},
                QStringLiteral("3=/nowhere,3=%1,99999=/x,COM4=/y").arg(line.slavePath()));
    QCOMPARE(ports.finish(10000), 0);
    const QString err = ports.err();
    QVERIFY2(
        err.contains(QLatin1String("CORVANE_PORT_MAP, entry 2: COM3 is given twice (also at entry 1): this "
                                   "one counts")),
        qPrintable(err));
    QVERIFY2(err.contains(QLatin1String("CORVANE_PORT_MAP, entry 3: COM99999 is out of range")),
             qPrintable(err));
    QVERIFY2(err.contains(QLatin1String("CORVANE_PORT_MAP, entry 4: \"COM4=\" is not understood")),
             qPrintable(err));
    QVERIFY2(ports.out().contains(QStringLiteral("COM3  ") + line.slavePath()), qPrintable(ports.said()));
}

// More instruments than the process has file descriptors for: the ports that cannot be opened say that
// the program ran out of them and how to raise the limit, never that the user lacks the serial group.
// The hard limit is set low too, as the command raises its soft limit to the hard one.
void TestCliUpload::runningOutOfDescriptorsIsSaidAsSuch() {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's type check opens a pipe to probe memory; with no descriptor left it takes every object for
    // a bad one and ends the program.
    QSKIP("the sanitizers need descriptors of their own");
#endif
    QTemporaryDir dir;
    const QString hex = writeHex(dir, QStringLiteral("firmware.hex"), HexGen::file(1));
    constexpr int Ports = 24;
    std::vector<std::unique_ptr<PtyPair>> ptys;
    QStringList arguments{QStringLiteral("upload"), QStringLiteral("--json")};
    QStringList map;
    for (int i = 0; i < Ports; ++i) {
        ptys.push_back(std::make_unique<PtyPair>());
        QVERIFY(ptys.back()->isValid());
        map << QStringLiteral("%1=%2").arg(i + 1).arg(ptys.back()->slavePath());
        arguments << QStringLiteral("--port") << QString::number(i + 1);
    }
    Corvane corvane;
    corvane.process.setChildProcessModifier([] {
        const rlimit few{40, 40};
        ::setrlimit(RLIMIT_NOFILE, &few);
    });
    corvane.start(arguments << hex, map.join(QLatin1Char(',')));
    QCOMPARE(corvane.finish(30000), 3);

    int outOfDescriptors = 0;
    int opened = 0;
    for (const QString &line : corvane.out().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QJsonObject event = QJsonDocument::fromJson(line.toUtf8()).object();
        const QString message = event.value(QStringLiteral("message")).toString();
        QVERIFY2(!message.contains(QLatin1String("Permission denied")), qPrintable(message));
        if (event.value(QStringLiteral("event")).toString() == QLatin1String("verdict"))
            ++opened;
        if (event.value(QStringLiteral("event")).toString() != QLatin1String("failure"))
            continue;
        QCOMPARE(event.value(QStringLiteral("number")).toInt(), 8012);
        QCOMPARE(event.value(QStringLiteral("exit")).toInt(), 3);
        QVERIFY2(message.contains(QLatin1String("ran out of file descriptors")), qPrintable(message));
        ++outOfDescriptors;
    }
    // What to do comes after the box's sentence, on standard error as the window says it after its box.
    QVERIFY2(corvane.err().contains(QLatin1String(": Raise its limit of open files (ulimit -n")),
             qPrintable(corvane.said()));
    // Some ports had their two descriptors, the others were told why not.
    QVERIFY2(outOfDescriptors > 0 && opened > 0 && outOfDescriptors + opened == Ports,
             qPrintable(corvane.said()));
    QVERIFY2(!corvane.err().contains(QLatin1String("Permission denied")), qPrintable(corvane.said()));
}

// The settings file's tags and --tag go into the line, --tag over the file's; `corvane log` filters by
// them and shows them, escaped, in its table and its CSV; --verify holds on what the program wrote.
void TestCliUpload::tagsAreRecordedShownAndFiltered() {
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("config/corvane")));
    writeHex(dir, QStringLiteral("config/corvane/corvane.ini"),
             "[record]\r\ntags=site=Lab 2\r\ntags=bench=4\r\n");
    const QString config = dir.filePath(QStringLiteral("config"));
    const QString state = dir.filePath(QStringLiteral("state"));
    const QString hex = writeHex(dir, QStringLiteral("firmware.hex"), HexGen::file(8));
    InstrumentProcess instrument(dir.path());
    QVERIFY2(instrument.start(), qPrintable(instrument.output()));

    Corvane accepted;
    accepted.stateHome = state;
    accepted.start({QStringLiteral("upload"), QStringLiteral("--port"), instrument.link,
                    QStringLiteral("--tag"), QStringLiteral("operator=anna"), QStringLiteral("--tag"),
                    QStringLiteral("note=a\x1b[2Jb"), hex},
                   noPorts, config);
    QCOMPARE(accepted.finish(30000), 0);
    // A port that is not there: recorded all the same, with its own tags over the file's.
    Corvane failed;
    failed.stateHome = state;
    failed.start({QStringLiteral("upload"), QStringLiteral("--port"), dir.filePath(QStringLiteral("absent")),
                  QStringLiteral("--tag"), QStringLiteral("operator=bob"), QStringLiteral("--tag"),
                  QStringLiteral("site=Lab 3"), hex},
                 noPorts, config);
    QCOMPARE(failed.finish(30000), 3);

    QString problem;
    const QList<QJsonObject> lines = accepted.record(&problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0].value("tags").toObject(),
             (QJsonObject{{"site", "Lab 2"}, {"bench", "4"}, {"operator", "anna"}, {"note", "a\x1b[2Jb"}}));
    QCOMPARE(lines[1].value("tags").toObject(),
             (QJsonObject{{"site", "Lab 3"}, {"bench", "4"}, {"operator", "bob"}}));
    QCOMPARE(lines[1].value("outcome").toString(), QStringLiteral("failed"));

    const auto log = [&](const QStringList &options, int *status = nullptr) {
        Corvane corvane;
        corvane.stateHome = state;
        corvane.start(QStringList{QStringLiteral("log")} + options, noPorts, config);
        const int exit = corvane.finish(10000);
        if (status)
            *status = exit;
        return exit == 0 ? corvane.out() : corvane.said();
    };
    const QStringList anna = log({QStringLiteral("--tag"), QStringLiteral("operator=anna")})
                                 .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(anna.size(), 1 + 1);
    QVERIFY2(anna[0].endsWith(QLatin1String("REPLY  TAGS")), qPrintable(anna[0]));
    QVERIFY2(
        anna[1].contains(QLatin1String("  accepted  V1.0 ")) &&
            anna[1].endsWith(QLatin1String(" V1.0   bench=4, note=a\\x1b[2Jb, operator=anna, site=Lab 2")),
        qPrintable(anna[1]));
    const QStringList lab3 =
        log({QStringLiteral("--tag"), QStringLiteral("site=Lab 3"), QStringLiteral("--csv")})
            .split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QCOMPARE(lab3.size(), 1 + 1);
    QVERIFY2(lab3[0].endsWith(QLatin1String(",tag:bench,tag:operator,tag:site")), qPrintable(lab3[0]));
    QVERIFY2(lab3[1].endsWith(QLatin1String(",4,bob,Lab 3")), qPrintable(lab3[1]));
    Corvane nobody;
    nobody.stateHome = state;
    nobody.start({QStringLiteral("log"), QStringLiteral("--tag"), QStringLiteral("operator=carla")}, noPorts,
                 config);
    QCOMPARE(nobody.finish(10000), 0);
    QCOMPARE(nobody.out(), QString());
    QVERIFY2(nobody.err().startsWith(QLatin1String("corvane: No upload in ")), qPrintable(nobody.said()));

    int status = -1;
    const QString verified = log({QStringLiteral("--verify")}, &status);
    QCOMPARE(status, 0);
    QVERIFY2(
        verified.startsWith(
            QStringLiteral("The record holds: 2 lines in 1 file (%1)").arg(RecordCheck::recordPath(state))),
        qPrintable(verified));
}

// What `corvane log --verify` says of a record that holds, and of one with two lines swapped: the first
// line that does not fit, by its file and number, and exit status 1.
void TestCliUpload::verifySaysWhereTheRecordDoesNotHold() {
    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("state"));
    const RecordFile record(RecordCheck::recordPath(state));
    for (int n = 0; n < 5; ++n) {
        RecordEntry e;
        e.started = QDateTime(QDate(2024, 5, 2), QTime(9, n), Qt::UTC);
        e.ended = e.started.addSecs(18);
        e.via = QStringLiteral("terminal");
        e.port = QStringLiteral("COM%1").arg(n + 1);
        e.com = n + 1;
        e.outcome = QStringLiteral("accepted");
        QVERIFY(record
                    .append([&e](const QString &previous) {
                        e.previousSha256 = previous;
                        return e.toJsonLine();
                    })
                    .isEmpty());
    }
    Corvane holds;
    holds.stateHome = state;
    holds.start({QStringLiteral("log"), QStringLiteral("--verify")}, QString());
    QCOMPARE(holds.finish(10000), 0);
    QFile file(record.path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    file.close();
    QCOMPARE(holds.out(),
             QStringLiteral("The record holds: 5 lines in 1 file (%1), each as it was written and "
                            "where it was written.\nThe newest line is %1, line 5; its SHA-256 is "
                            "%2.\n")
                 .arg(record.path(),
                      QString::fromLatin1(
                          QCryptographicHash::hash(lines[4] + '\n', QCryptographicHash::Sha256).toHex())));

    writeHex(dir, QStringLiteral("state/corvane/uploads.jsonl"),
             lines[0] + '\n' + lines[2] + '\n' + lines[1] + '\n' + lines[3] + '\n' + lines[4] + '\n');
    Corvane broken;
    broken.stateHome = state;
    broken.start({QStringLiteral("log"), QStringLiteral("--verify")}, QString());
    QCOMPARE(broken.finish(10000), 1);
    QCOMPARE(broken.out(), QString());
    QVERIFY2(broken.err().startsWith(
                 QStringLiteral("corvane: %1, line 2: does not follow %1, line 1 ").arg(record.path())),
             qPrintable(broken.said()));
    QVERIFY2(broken.lastErrLine().contains(QLatin1String("does not hold")), qPrintable(broken.said()));
}

// One record for the lab, as the README sets it up: a folder root owns, of a group both users are in,
// 2770; each user's settings file names it. Root uploads, and so does another user (through setpriv), at
// once: the record holds both lines, its file is the group's, 0660, the chain holds, and either user's
// `corvane log` reads it.
void TestCliUpload::sharedRecordHoldsEveryUsersLines() {
    if (::geteuid() != 0)
        QSKIP("two users and a folder root owns need root");
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("setpriv (util-linux) is needed to run the program as another user");
    const group *dialout = ::getgrnam("dialout");
    const gid_t lab = dialout ? dialout->gr_gid : 20;
    const QStringList asNobody{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                               QStringLiteral("--groups=%1").arg(lab), corvaneProgram()};

    QTemporaryDir dir;
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
    const QString folder = dir.filePath(QStringLiteral("lab"));
    QVERIFY(QDir().mkdir(folder));
    QVERIFY(::chown(QFile::encodeName(folder).constData(), 0, lab) == 0);
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 02770) == 0);
    const QString path = folder + QStringLiteral("/uploads.jsonl");
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("config/corvane")));
    writeHex(dir, QStringLiteral("config/corvane/corvane.ini"),
             "[record]\npath=" + QFile::encodeName(path) + "\ntags=site=Lab 2\n");
    const QString config = dir.filePath(QStringLiteral("config"));
    const QString hex = writeHex(dir, QStringLiteral("firmware.hex"), HexGen::file(8));

    QTemporaryDir places[2];
    std::unique_ptr<InstrumentProcess> instruments[2];
    for (int i = 0; i < 2; ++i) {
        QVERIFY(::chmod(QFile::encodeName(places[i].path()).constData(), 0755) == 0);
        instruments[i] = std::make_unique<InstrumentProcess>(places[i].path());
        QVERIFY2(instruments[i]->start(), qPrintable(instruments[i]->output()));
        const QString pty = QFile::symLinkTarget(instruments[i]->link);
        QVERIFY(::chmod(QFile::encodeName(pty).constData(), 0666) == 0);
    }
    Corvane root;
    root.start({QStringLiteral("upload"), QStringLiteral("--port"), instruments[0]->link, hex}, noPorts,
               config);
    Corvane nobody;
    nobody.start(asNobody + QStringList{QStringLiteral("upload"), QStringLiteral("--port"),
                                        instruments[1]->link, QStringLiteral("--tag"),
                                        QStringLiteral("operator=nobody"), hex},
                 noPorts, config, QStringLiteral("setpriv"));
    QCOMPARE(root.finish(30000), 0);
    QCOMPARE(nobody.finish(30000), 0);
    QVERIFY2(!root.err().contains(QLatin1String("record")), qPrintable(root.said()));
    QVERIFY2(!nobody.err().contains(QLatin1String("record")), qPrintable(nobody.said()));

    QString problem;
    const QList<QJsonObject> lines = RecordCheck::lines(path, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(lines.size(), 2);
    QStringList users{lines[0].value("user").toString(), lines[1].value("user").toString()};
    users.sort();
    QCOMPARE(users, (QStringList{"nobody", "root"}));
    for (const QJsonObject &line : lines) {
        QCOMPARE(line.value("outcome").toString(), QStringLiteral("accepted"));
        QCOMPARE(line.value("tags").toObject().value("site").toString(), QStringLiteral("Lab 2"));
    }
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    QCOMPARE(info.st_gid, lab);
    QCOMPARE(info.st_mode & 07777, mode_t(0660));
    // Nothing in either user's own state folder.
    QVERIFY(!QFileInfo::exists(RecordCheck::recordPath(root.stateHome)));
    QVERIFY(!QFileInfo::exists(RecordCheck::recordPath(nobody.stateHome)));

    for (const bool other : {false, true}) {
        Corvane verify;
        verify.start((other ? asNobody : QStringList()) +
                         QStringList{QStringLiteral("log"), QStringLiteral("--verify")},
                     noPorts, config, other ? QStringLiteral("setpriv") : corvaneProgram());
        QCOMPARE(verify.finish(10000), 0);
        QVERIFY2(
            verify.out().startsWith(QStringLiteral("The record holds: 2 lines in 1 file (%1)").arg(path)),
            qPrintable(verify.said()));
        Corvane csv;
        csv.start((other ? asNobody : QStringList()) +
                      QStringList{QStringLiteral("log"), QStringLiteral("--csv")},
                  noPorts, config, other ? QStringLiteral("setpriv") : corvaneProgram());
        QCOMPARE(csv.finish(10000), 0);
        QCOMPARE(csv.out().count(QStringLiteral("\r\n")), 1 + 2);
    }
}

QTEST_GUILESS_MAIN(TestCliUpload)
#include "tst_cli_upload.moc"
