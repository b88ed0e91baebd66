// The upload record as the window writes it: exactly one line per upload, whatever its end, against an
// instrument on a pseudo-terminal; nothing for an upload whose file was never chosen; a record that
// cannot be written changes nothing of the upload, and the status line says so once, without a box. The
// close confirmed mid-upload and SIGTERM end the process itself, so they run in a child copy of this
// program.
#include "fonts.h"
#include "frmmainmenu.h"
#include "hexgen.h"
#include "instrumentreader.h"
#include "lockfile.h"
#include "mscomm.h"
#include "portmap.h"
#include "ptypair.h"
#include "recordcheck.h"
#include "scripteddialogs.h"
#include "signalwatcher.h"
#include "uploadrecord.h"
#include "version.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <optional>
#include <unistd.h>

namespace {

const char ChildVariable[] = "CORVANE_WINDOWRECORD_CHILD";
const QByteArray VerifyFrames("\x02+0\x04\x02"
                              "B0\x04\x02V0\x04");

// Points XDG_STATE_HOME somewhere for the lifetime of the guard.
class StateHomeGuard {
public:
    explicit StateHomeGuard(const QString &path) : m_old(qgetenv("XDG_STATE_HOME")) {
        qputenv("XDG_STATE_HOME", QFile::encodeName(path));
    }
    ~StateHomeGuard() { qputenv("XDG_STATE_HOME", m_old); }

private:
    QByteArray m_old;
};

QString writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// How the instrument on the line behaves.
InstrumentReader::Answer answerFor(const QString &instrument) {
    if (instrument == QLatin1String("accept"))
        return InstrumentReader::replyToV("\x02V1.0\x04");
    if (instrument == QLatin1String("reject"))
        return InstrumentReader::replyToV("\x02"
                                          "E checksum\x04");
    if (instrument == QLatin1String("echo")) // a loopback plug: the frames come straight back
        return InstrumentReader::replyToV(VerifyFrames);
    return {};
}

// An upload through the window from Load to its end: COM3 is the pty, the waits are cut short, the boxes
// answered from the script. With `pullAtLine`, the instrument's end of the line goes when the bar
// reaches that line.
struct WindowUpload {
    WindowUpload(const QString &instrument, const QStringList &files, const QList<int> &answers,
                 int pullAtLine = 0)
        : map(QStringLiteral("3=") + com3.slavePath()) {
        if (pullAtLine == 0)
            reader.emplace(com3.masterFd(), InstrumentReader::Fast, answerFor(instrument));
        dialogs.files = files;
        dialogs.answers = answers;
        window.setEndAction([this] { ++ends; });
        window.upload().setWaitPlan([](Upload::Wait, qint32 ms) { return ms / 50; });
        if (pullAtLine > 0) {
            QObject::connect(&window.upload(), &Upload::progressed, &window,
                             [this, pullAtLine](const Upload::Progress &progress) {
                                 if (progress.line == pullAtLine)
                                     com3.closeMaster();
                             });
        }
        window.show();
        window.Timer2_Timer();
    }

    bool run() {
        QTest::mouseClick(window.cmdLoad, Qt::LeftButton);
        QTest::mouseClick(window.cmdOk, Qt::LeftButton);
        return QTest::qWaitFor([this] { return !window.busy(); }, 20000);
    }

    QStringList captions() const {
        QStringList captions;
        for (const ScriptedDialogs::Box &box : dialogs.boxes)
            captions << box.caption;
        return captions;
    }

    PtyPair com3;
    std::optional<InstrumentReader> reader;
    PortMapGuard map;
    ScriptedDialogs dialogs;
    frmMainMenu window{&dialogs};
    int ends = 0;
};

// Every line of the record under `state`, once the writer is done; each must be whole.
QList<QJsonObject> recordLines(const QString &state) {
    if (!RecordCheck::settle())
        qWarning("the record writer did not finish");
    QString problem;
    const QList<QJsonObject> lines = RecordCheck::lines(RecordCheck::recordPath(state), &problem);
    if (!problem.isEmpty())
        qWarning("%s", qPrintable(problem));
    return problem.isEmpty() ? lines : QList<QJsonObject>{};
}

QString sha256Of(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The child: an upload on COM3 whose process ends mid-stream, by the close confirmed or by SIGTERM,
// through the window's own ending and the program's signal wiring.
int runChild(const QString &job) {
    const QString folder = job.section(QLatin1Char('|'), 0, 0);
    const QString how = job.section(QLatin1Char('|'), 1);
    PtyPair com3;
    InstrumentReader reader(com3.masterFd(), 960);
    const PortMapGuard map(QStringLiteral("3=") + com3.slavePath());
    const QString hex = writeFile(folder + QStringLiteral("/firmware.hex"), HexGen::file(45));
    ScriptedDialogs dialogs;
    dialogs.files = {hex};
    dialogs.answers = {Dialogs::vbYes};
    frmMainMenu window(&dialogs);
    SignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &SignalWatcher::interrupted, &window, &frmMainMenu::endOnSignal);
    window.upload().setWaitPlan([](Upload::Wait, qint32 ms) { return ms / 50; });
    QObject::connect(&window.upload(), &Upload::progressed, &window, [&](const Upload::Progress &progress) {
        if (progress.line != 5)
            return;
        std::printf("lock %s\n", qPrintable(heldLockFile(com3.slavePath())));
        std::fflush(stdout);
        if (how == QLatin1String("close"))
            QTimer::singleShot(0, &window, &QWidget::close);
        else
            ::kill(::getpid(), SIGTERM);
    });
    window.show();
    window.Timer2_Timer();
    window.cmdLoad->click();
    window.cmdOk->click();
    QTimer::singleShot(20000, qApp, &QCoreApplication::quit);
    QApplication::exec();
    std::printf("the upload went on\n");
    return 3;
}

} // namespace

class TestWindowRecord : public QObject {
    Q_OBJECT

private slots:
    void oneLinePerUpload_data();
    void oneLinePerUpload();
    void recordThatCannotBeWrittenChangesNothing();
    void processEndingMidUploadIsRecorded_data();
    void processEndingMidUploadIsRecorded();
    void settingsFileTagsTheWindowsLines();
};

void TestWindowRecord::oneLinePerUpload_data() {
    QTest::addColumn<QString>("instrument"); // accept, reject, silent, echo, pull (the line goes)
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("chosen"); // false: Cancel in the file dialog
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<QString>("outcome"); // empty: no line at all
    QTest::addColumn<QString>("why");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("reply"); // "-": none

    const QByteArray hex = HexGen::file(30);
    const QList<int> none;
    QTest::newRow("accepted") << "accept" << hex << true << none << "accepted"
                              << "" << 0 << "V1.0";
    QTest::newRow("rejected") << "reject" << hex << true << none << "not accepted"
                              << "rejected" << 0 << "E checksum";
    QTest::newRow("silent") << "silent" << hex << true << none << "not accepted"
                            << "no reply" << 0 << "";
    // What came back was our own frames: the instrument said nothing.
    QTest::newRow("only an echo") << "echo" << hex << true << none << "not accepted"
                                  << "only echo" << 0 << "";
    QTest::newRow("line failed mid-stream, Cancel")
        << "pull" << hex << true << QList<int>{Dialogs::vbCancel} << "failed"
        << "" << 8020 << "-";
    QTest::newRow("cancelled at the File Check")
        << "silent" << QByteArray("shopping list\r\n") << true << QList<int>{Dialogs::vbNo} << "cancelled"
        << "file check" << 0 << "-";
    QTest::newRow("empty file, Cancel")
        << "silent" << QByteArray() << true << QList<int>{Dialogs::vbCancel} << "failed"
        << "" << 62 << "-";
    QTest::newRow("no file chosen") << "silent" << hex << false << none << ""
                                    << "" << 0 << "-";
}

void TestWindowRecord::oneLinePerUpload() {
    QFETCH(QString, instrument);
    QFETCH(QByteArray, content);
    QFETCH(bool, chosen);
    QFETCH(QList<int>, answers);
    QFETCH(QString, outcome);
    QFETCH(QString, why);
    QFETCH(int, failure);
    QFETCH(QString, reply);

    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("state"));
    const StateHomeGuard home(state);
    const QString path = writeFile(dir.filePath(QStringLiteral("firmware.hex")), content);
    const QDateTime before = QDateTime::currentDateTimeUtc();
    {
        WindowUpload upload(instrument, {chosen ? path : QString()}, answers,
                            instrument == QLatin1String("pull") ? 5 : 0);
        QVERIFY(upload.run());
        QCOMPARE(upload.ends, 0);
        // The record speaks through no box of its own.
        for (const QString &caption : upload.captions())
            QVERIFY2(QStringList({"Upload Complete", "Upload Error", "ERROR", "File Check", "File Download"})
                         .contains(caption),
                     qPrintable(caption));
    }
    const QDateTime after = QDateTime::currentDateTimeUtc();

    const QList<QJsonObject> lines = recordLines(state);
    QCOMPARE(lines.size(), outcome.isEmpty() ? 0 : 1);
    if (outcome.isEmpty())
        return;
    const QJsonObject line = lines.constFirst();
    const auto text = [&](const char *key) { return line.value(QLatin1String(key)).toString(); };
    QCOMPARE(text("outcome"), outcome);
    QCOMPARE(text("why"), why);
    QCOMPARE(line.value("failure_number").toInt(), failure);
    QCOMPARE(line.value("failure").isString(), failure != 0);
    QCOMPARE(line.value("reply").isNull(), reply == QLatin1String("-"));
    if (reply != QLatin1String("-"))
        QCOMPARE(text("reply"), reply);

    QCOMPARE(text("via"), QStringLiteral("window"));
    QCOMPARE(text("port"), QStringLiteral("COM3"));
    QCOMPARE(line.value("com").toInt(), 3);
    QVERIFY2(text("address").startsWith(QLatin1String("/dev/pts/")), qPrintable(text("address")));
    QCOMPARE(text("file"), path);
    const bool read = failure != 62;
    QCOMPARE(line.value("file_sha256").isString(), read);
    if (read) {
        QCOMPARE(text("file_sha256"), sha256Of(content));
        QCOMPARE(line.value("file_size").toInteger(), qint64(content.size()));
        QCOMPARE(line.value("file_lines").toInt(), int(content.count('\n')));
    }
    QCOMPARE(text("version"), QString::fromLatin1(Version::ProductVersion));
    QVERIFY(!text("user").isEmpty());
    QVERIFY(!text("host").isEmpty());
    const QDateTime started = QDateTime::fromString(text("started"), Qt::ISODateWithMs);
    const QDateTime ended = QDateTime::fromString(text("ended"), Qt::ISODateWithMs);
    QCOMPARE(started.timeSpec(), Qt::UTC);
    QVERIFY(before.addMSecs(-1) <= started && started <= ended && ended <= after.addMSecs(1));
    QCOMPARE(line.value("seconds").toDouble(), double(started.msecsTo(ended)) / 1000.0);
}

// The state folder is a file: the line cannot be written. The instrument gets the same bytes and the
// operator the same verdict box, and nothing else; then the status line says it, once.
void TestWindowRecord::recordThatCannotBeWrittenChangesNothing() {
    QTemporaryDir dir;
    const QString state = writeFile(dir.filePath(QStringLiteral("state")), "not a folder");
    const StateHomeGuard home(state);
    const QByteArray hex = HexGen::file(30);
    const QString path = writeFile(dir.filePath(QStringLiteral("firmware.hex")), hex);

    WindowUpload upload(QStringLiteral("accept"), {path}, {});
    QVERIFY(upload.run());
    QVERIFY(RecordCheck::settle());
    QCOMPARE(upload.captions(), QStringList{"Upload Complete"});
    // The verdict's box as ever: its text, then which instrument took the file; nothing of the record.
    QVERIFY2(upload.dialogs.boxes.constFirst().text.startsWith(
                 QStringLiteral("The upload was successful.  Please turn machine off and back on.\r\n\r\nThe "
                                "instrument on COM3 \u00b7 ")),
             qPrintable(upload.dialogs.boxes.constFirst().text));
    QVERIFY(!upload.dialogs.boxes.constFirst().text.contains(QLatin1String("record")));
    const QByteArray expected = QByteArray("\x02P0\x04") + QByteArray(hex).replace("\r\n", "") + VerifyFrames;
    QVERIFY(upload.reader->waitFor(expected.size(), 5000));
    QCOMPARE(upload.reader->received(), expected);

    const QString said = QStringLiteral("This upload was not recorded: ") + qt_error_string(ENOTDIR);
    QTRY_VERIFY_WITH_TIMEOUT(upload.window.Label2->isVisible(), 2000);
    QCOMPARE(upload.window.Label2->text(), said);
    QVERIFY2(upload.window.Label2->toolTip().contains(state), qPrintable(upload.window.Label2->toolTip()));
    QVERIFY(upload.window.ProgressBar1->isHidden());
    QVERIFY(upload.window.cmdLoad->isVisible());
    QCOMPARE(upload.dialogs.boxes.size(), 1);
    // Seen: the next Load takes it away.
    QTest::mouseClick(upload.window.cmdLoad, Qt::LeftButton);
    QVERIFY(upload.window.Label2->isHidden());
}

// The settings file's [record] tags go into the window's line as into the terminal's; a group that cannot
// be used keeps the line out, and the status line says where.
void TestWindowRecord::settingsFileTagsTheWindowsLines() {
    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("state"));
    const StateHomeGuard home(state);
    const QString settings = writeFile(dir.filePath(QStringLiteral("corvane.ini")),
                                       "[files]\nlastFolder=/tmp\n[record]\ntags=site=Lab 2\ntags=bench=4\n");
    PortMap::setSettingsFilePath(settings);
    const QString path = writeFile(dir.filePath(QStringLiteral("firmware.hex")), HexGen::file(10));
    {
        WindowUpload upload(QStringLiteral("accept"), {path}, {});
        QVERIFY(upload.run());
    }
    const QList<QJsonObject> lines = recordLines(state);
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].value("via").toString(), QStringLiteral("window"));
    QCOMPARE(lines[0].value("tags").toObject(), (QJsonObject{{"site", "Lab 2"}, {"bench", "4"}}));

    writeFile(settings, "[record]\ntags=site\n");
    {
        WindowUpload upload(QStringLiteral("accept"), {path}, {});
        QVERIFY(upload.run());
        QVERIFY(RecordCheck::settle());
        QTRY_VERIFY_WITH_TIMEOUT(upload.window.Label2->isVisible(), 2000);
        QVERIFY2(upload.window.Label2->text().startsWith(QStringLiteral("This upload was not recorded: ") +
                                                         settings +
                                                         QStringLiteral(", line 2: a tag is KEY=VALUE")),
                 qPrintable(upload.window.Label2->text()));
    }
    PortMap::setSettingsFilePath({});
    QCOMPARE(recordLines(state).size(), 1);
}

void TestWindowRecord::processEndingMidUploadIsRecorded_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("close confirmed") << "close"
                                     << "closed";
    QTest::newRow("SIGTERM") << "sigterm"
                             << "interrupted";
}

void TestWindowRecord::processEndingMidUploadIsRecorded() {
    QFETCH(QString, how);
    QFETCH(QString, outcome);

    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("state"));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(ChildVariable), dir.path() + QLatin1Char('|') + how);
    env.insert(QStringLiteral("XDG_STATE_HOME"), state);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(30000));
    const QString said = QString::fromLocal8Bit(child.readAllStandardOutput());
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(!said.contains(QLatin1String("the upload went on")), qPrintable(said));
    QCOMPARE(child.exitCode(), 0);

    QString problem;
    const QList<QJsonObject> lines = RecordCheck::lines(RecordCheck::recordPath(state), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].value("outcome").toString(), outcome);
    QCOMPARE(lines[0].value("port").toString(), QStringLiteral("COM3"));
    QCOMPARE(lines[0].value("file").toString(), dir.filePath(QStringLiteral("firmware.hex")));
    QCOMPARE(lines[0].value("reply").isNull(), true);
    // The port was let go on the way out.
    const QString lock = said.section(QLatin1String("lock "), 1).section(QLatin1Char('\n'), 0, 0);
    if (!lock.isEmpty())
        QVERIFY2(!QFile::exists(lock), qPrintable(lock + QStringLiteral(" left behind")));
}

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    installFontSubstitutions();
    if (qEnvironmentVariableIsSet(ChildVariable))
        return runChild(qEnvironmentVariable(ChildVariable));
    QApplication::setQuitOnLastWindowClosed(false);
    TestWindowRecord test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_windowrecord.moc"
