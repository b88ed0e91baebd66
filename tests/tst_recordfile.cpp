// The upload record on disk: where it is, whole lines from many processes at once, the rotation at its
// size limit under the lock, what a folder or disk that cannot take it says, and the line's own form.
#include "recordcheck.h"
#include "recordfile.h"
#include "uploadrecord.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <sys/stat.h>

namespace {

const char WriterVariable[] = "CORVANE_RECORD_WRITER";

// A line of about `length` bytes that says who wrote it and its number.
QByteArray numberedLine(int writer, int number, int length) {
    const QByteArray head = QByteArray("{\"writer\":") + QByteArray::number(writer) +
                            ",\"n\":" + QByteArray::number(number) + ",\"pad\":\"";
    return head + QByteArray(qMax(0, length - int(head.size()) - 3), 'x') + "\"}\n";
}

int lineLength(int writer, int number) {
    return 80 + (number * 37 + writer * 11) % 300;
}

// The child: appends `count` lines of varying length to the record as writer `id`, all writers at once
// from the moment the go file appears.
int runWriter(const QString &job) {
    const QStringList parts = job.split(QLatin1Char('|'));
    const RecordFile record(parts.value(0), parts.value(1).toLongLong());
    const int id = parts.value(2).toInt();
    const int count = parts.value(3).toInt();
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(parts.value(4)) && waited.elapsed() < 10000)
        QThread::usleep(500);
    for (int n = 0; n < count; ++n) {
        const RecordProblem problem = record.append(numberedLine(id, n, lineLength(id, n)));
        if (!problem.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(problem.text()));
            return 1;
        }
    }
    return 0;
}

QStringList readAllGenerations(const RecordFile &record, QString *problem) {
    QStringList lines;
    const QStringList generations = record.generations();
    for (qsizetype i = generations.size() - 1; i >= 0; --i) {
        for (const QJsonObject &object : RecordCheck::lines(generations[i], problem))
            lines << QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }
    return lines;
}

} // namespace

class TestRecordFile : public QObject {
    Q_OBJECT

private slots:
    void whereTheRecordIs_data();
    void whereTheRecordIs();
    void privateFolderAndFile();
    void rotatesAtTheLimitKeepingThree();
    void manyProcessesAtOnceWriteWholeLinesOnly();
    void whatCannotBeWrittenSaysWhy_data();
    void whatCannotBeWrittenSaysWhy();
    void writerThreadReportsEachLine();
    void lineEscapesControlsAndReadsBack();
    void damagedLinesAreNoEntries_data();
    void damagedLinesAreNoEntries();
};

void TestRecordFile::whereTheRecordIs_data() {
    QTest::addColumn<QString>("state"); // XDG_STATE_HOME; "-": not set
    QTest::addColumn<QString>("path");  // %home: HOME

    QTest::newRow("XDG_STATE_HOME") << "/srv/state"
                                    << "/srv/state/corvane/uploads.jsonl";
    QTest::newRow("not set") << "-"
                             << "%home/.local/state/corvane/uploads.jsonl";
    QTest::newRow("empty") << ""
                           << "%home/.local/state/corvane/uploads.jsonl";
    QTest::newRow("relative, which the XDG rules ignore") << "state"
                                                          << "%home/.local/state/corvane/uploads.jsonl";
}

void TestRecordFile::whereTheRecordIs() {
    QFETCH(QString, state);
    QFETCH(QString, path);
    const QByteArray oldState = qgetenv("XDG_STATE_HOME");
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", "/home/operator");
    if (state == QLatin1String("-"))
        qunsetenv("XDG_STATE_HOME");
    else
        qputenv("XDG_STATE_HOME", state.toLocal8Bit());
    const QString got = RecordFile::defaultPath();
    qputenv("HOME", oldHome);
    qputenv("XDG_STATE_HOME", oldState);
    QCOMPARE(got, QString(path).replace(QLatin1String("%home"), QStringLiteral("/home/operator")));
}

void TestRecordFile::privateFolderAndFile() {
    QTemporaryDir dir;
    const RecordFile record(dir.filePath(QStringLiteral("state/corvane/uploads.jsonl")));
    QVERIFY(record.append("{\"n\":1}\n").isEmpty());
    for (const QString &folder : {QStringLiteral("state"), QStringLiteral("state/corvane")}) {
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(dir.filePath(folder)).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0700));
    }
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(record.path()).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
}

// Lines of 100 bytes against a limit of 1000: ten to a file, then the file moves to .1, .1 to .2 and so
// on; beyond .3 the oldest go. Every file kept is full, no line is cut or lost on the way.
void TestRecordFile::rotatesAtTheLimitKeepingThree() {
    QTemporaryDir dir;
    const RecordFile record(dir.filePath(QStringLiteral("uploads.jsonl")), 1000);
    for (int n = 0; n < 57; ++n) {
        const QByteArray line = numberedLine(0, n, 100);
        QCOMPARE(line.size(), 100);
        QVERIFY(record.append(line).isEmpty());
    }
    const QStringList generations = record.generations();
    const QList<qint64> sizes{700, 1000, 1000, 1000};
    for (int i = 0; i < generations.size(); ++i)
        QCOMPARE(QFileInfo(generations[i]).size(), sizes[i]);
    QVERIFY(!QFile::exists(record.path() + QStringLiteral(".4")));
    QString problem;
    const QStringList lines = readAllGenerations(record, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // Lines 0 to 19 went with the two oldest files; the rest are there in order.
    QCOMPARE(lines.size(), 37);
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(lines[i].startsWith(QStringLiteral("{\"n\":%1,").arg(20 + i)), qPrintable(lines[i]));
}

// Four processes append 250 lines each at once, of lengths from 80 to 379 bytes, to one record whose limit
// makes them rotate it three times between them: every line comes out whole and once, each writer's in
// its order, and no rotation ran twice, which would leave a rotated file far from full or push lines out
// beyond .3. Five rounds, so the rotations meet writers at different moments.
void TestRecordFile::manyProcessesAtOnceWriteWholeLinesOnly() {
    constexpr int LongestLine = 379;
    constexpr int Writers = 4;
    constexpr int Lines = 250;
    qint64 total = 0;
    for (int id = 0; id < Writers; ++id) {
        for (int n = 0; n < Lines; ++n)
            total += lineLength(id, n);
    }
    // Three files' worth and a half: the record keeps it all.
    const qint64 limit = total * 2 / 7;

    for (int round = 0; round < 5; ++round) {
        QTemporaryDir dir;
        const RecordFile record(dir.filePath(QStringLiteral("uploads.jsonl")), limit);
        const QString go = dir.filePath(QStringLiteral("go"));
        std::vector<std::unique_ptr<QProcess>> writers;
        for (int id = 0; id < Writers; ++id) {
            auto process = std::make_unique<QProcess>();
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(
                QString::fromLatin1(WriterVariable),
                QStringLiteral("%1|%2|%3|%4|%5").arg(record.path()).arg(limit).arg(id).arg(Lines).arg(go));
            process->setProcessEnvironment(env);
            process->setProcessChannelMode(QProcess::ForwardedChannels);
            process->start(QCoreApplication::applicationFilePath(), {});
            QVERIFY(process->waitForStarted(10000));
            writers.push_back(std::move(process));
        }
        QFile(go).open(QIODevice::WriteOnly);
        for (const auto &process : writers) {
            QVERIFY(process->waitForFinished(60000));
            QCOMPARE(process->exitCode(), 0);
        }

        QString problem;
        const QStringList generations = record.generations();
        QHash<int, int> next; // writer -> the number its next line must have, oldest file first
        for (qsizetype i = generations.size() - 1; i >= 0; --i) {
            QVERIFY2(QFile::exists(generations[i]), qPrintable(generations[i]));
            const QList<QJsonObject> lines = RecordCheck::lines(generations[i], &problem);
            QVERIFY2(problem.isEmpty(), qPrintable(generations[i] + QStringLiteral(": ") + problem));
            for (const QJsonObject &line : lines) {
                const int writer = line.value(QStringLiteral("writer")).toInt();
                QCOMPARE(line.value(QStringLiteral("n")).toInt(), next.value(writer));
                next[writer] = next.value(writer) + 1;
            }
            const qint64 size = QFileInfo(generations[i]).size();
            QVERIFY2(size <= limit, qPrintable(QString::number(size)));
            if (i > 0)
                QVERIFY2(size > limit - LongestLine,
                         qPrintable(QStringLiteral("%1: %2 bytes").arg(generations[i]).arg(size)));
        }
        for (int id = 0; id < Writers; ++id)
            QCOMPARE(next.value(id), Lines);
    }
}

void TestRecordFile::whatCannotBeWrittenSaysWhy_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason");
    // These hold for root too, who may write anywhere a permission would stop others.
    QTest::newRow("the state folder is a file") << "file" << qt_error_string(ENOTDIR);
    QTest::newRow("the record is a folder") << "folder" << qt_error_string(EISDIR);
    QTest::newRow("a full disk") << "full" << qt_error_string(ENOSPC);
}

void TestRecordFile::whatCannotBeWrittenSaysWhy() {
    QFETCH(QString, how);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("state"));
    const QString path = state + QStringLiteral("/corvane/uploads.jsonl");
    if (how == QLatin1String("file")) {
        QFile file(state);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (how == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    } else {
        if (!QFileInfo::exists(QStringLiteral("/dev/full")))
            QSKIP("no /dev/full here");
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), path));
    }
    const RecordProblem problem = RecordFile(path).append("{\"n\":1}\n");
    QCOMPARE(problem.reason, reason);
    QVERIFY2(problem.text().endsWith(QStringLiteral(": ") + reason), qPrintable(problem.text()));
}

void TestRecordFile::writerThreadReportsEachLine() {
    QTemporaryDir dir;
    const RecordFile good(dir.filePath(QStringLiteral("a/uploads.jsonl")));
    QFile blocker(dir.filePath(QStringLiteral("b")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    const RecordFile bad(dir.filePath(QStringLiteral("b/corvane/uploads.jsonl")));
    QList<RecordWrite> writes;
    for (int n = 0; n < 50; ++n)
        writes << RecordWriter::append(n % 2 ? bad : good, [line = numberedLine(0, n, 100)] { return line; });
    QVERIFY(RecordWriter::waitUntilWritten(5000));
    for (int n = 0; n < writes.size(); ++n) {
        QCOMPARE(writes[n].state(), n % 2 ? RecordWrite::State::Failed : RecordWrite::State::Written);
        QCOMPARE(writes[n].problem().isEmpty(), n % 2 == 0);
    }
    QString problem;
    const QList<QJsonObject> lines = RecordCheck::lines(good.path(), &problem);
    QVERIFY(problem.isEmpty());
    QCOMPARE(lines.size(), 25);
    for (int i = 0; i < lines.size(); ++i)
        QCOMPARE(lines[i].value(QStringLiteral("n")).toInt(), 2 * i);
}

// A reply may hold any byte: none reaches the line raw, and the line reads back the same.
void TestRecordFile::lineEscapesControlsAndReadsBack() {
    RecordEntry entry;
    entry.started = QDateTime(QDate(2024, 5, 2), QTime(9, 14, 3, 120), Qt::UTC);
    entry.ended = entry.started.addMSecs(17940);
    entry.user = QStringLiteral("anna");
    entry.host = QStringLiteral("lab-pc-3");
    entry.version = QStringLiteral("1.00");
    entry.via = QStringLiteral("terminal");
    entry.port = QStringLiteral("COM5");
    entry.com = 5;
    entry.address = QStringLiteral("/dev/ttyUSB0");
    entry.device = QStringLiteral("FT232R USB UART");
    entry.manufacturer = QStringLiteral("FTDI");
    entry.serialNumber = QStringLiteral("A50285BI");
    entry.file = QStringLiteral("/srv/fw/Gerät \"neu\".hex");
    entry.fileSize = 9999;
    entry.fileLines = 228;
    entry.fileSha256 = QString(64, QLatin1Char('a'));
    entry.outcome = QStringLiteral("not accepted");
    entry.why = QStringLiteral("rejected");
    entry.reply = QString::fromLatin1("E\x01\x1b[2J\x7f\x9b"
                                      "5m\xe9");

    const QByteArray line = entry.toJsonLine();
    QVERIFY(line.endsWith("}\n"));
    QCOMPARE(line.count('\n'), 1);
    for (qsizetype i = 0; i + 1 < line.size(); ++i) {
        const uchar c = uchar(line[i]);
        QVERIFY2(c >= 0x20 && c != 0x7F, qPrintable(QStringLiteral("byte %1 at %2").arg(c).arg(i)));
        if (c == 0xC2)
            QVERIFY2(uchar(line[i + 1]) >= 0xA0, qPrintable(QStringLiteral("a C1 character at %1").arg(i)));
    }
    QVERIFY2(
        line.startsWith("{\"started\":\"2024-05-02T09:14:03.120Z\",\"ended\":\"2024-05-02T09:14:21.060Z\","
                        "\"seconds\":17.94,\"user\":\"anna\""),
        line.constData());
    QVERIFY2(
        line.contains("\"why\":\"rejected\",\"failure_number\":null,\"failure\":null,\"reply\":\"E\\u0001"),
        line.constData());

    const std::optional<RecordEntry> back = RecordEntry::fromJson(line.chopped(1));
    QVERIFY(back);
    QCOMPARE(back->started, entry.started);
    QCOMPARE(back->ended, entry.ended);
    QCOMPARE(back->file, entry.file);
    QCOMPARE(back->reply, entry.reply);
    QCOMPARE(back->com, 5);
    QCOMPARE(back->fileSize, qint64(9999));
    QCOMPARE(back->fileLines, 228);
    QCOMPARE(back->serialNumber, entry.serialNumber);
    QCOMPARE(back->why, entry.why);
}

void TestRecordFile::damagedLinesAreNoEntries_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("why"); // a part of it

    QTest::newRow("cut") << QByteArray("{\"started\":\"2024-05-02T09:14:03.120Z\",\"outc") << "not JSON";
    QTest::newRow("not an object") << QByteArray("[1,2]") << "not a JSON object";
    QTest::newRow("no outcome") << QByteArray("{\"started\":\"2024-05-02T09:14:03.120Z\"}")
                                << "not an upload record";
    QTest::newRow("no time") << QByteArray("{\"outcome\":\"accepted\"}") << "not an upload record";
    QTest::newRow("not UTF-8") << QByteArray("{\"outcome\":\"\xff\xfe\"}") << "not JSON";
}

void TestRecordFile::damagedLinesAreNoEntries() {
    QFETCH(QByteArray, line);
    QFETCH(QString, why);
    QString said;
    QVERIFY(!RecordEntry::fromJson(line, &said));
    QVERIFY2(said.contains(why), qPrintable(said));
}

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(WriterVariable))
        return runWriter(qEnvironmentVariable(WriterVariable));
    TestRecordFile test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_recordfile.moc"
