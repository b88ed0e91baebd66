// The record's chain: each line names the line before it by its SHA-256, across rotations and with many
// writers at once; the check finds the first line that does not fit after any edit, removal, insertion
// or swap, and every line's own fields; and the record a lab shares, whose folder and file modes are
// checked before a line goes in.
#include "recordchain.h"
#include "recordfile.h"
#include "recordsettings.h"
#include "uploadrecord.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <grp.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char WriterVariable[] = "CORVANE_CHAIN_WRITER";

// Another account and a group that is not root's, for the shared record; only root can make their files.
constexpr uid_t Nobody = 65534;

gid_t labGroup() {
    const group *found = ::getgrnam("dialout");
    return found ? found->gr_gid : 20;
}

QString labGroupName() {
    const group *found = ::getgrgid(labGroup());
    return found ? QString::fromLocal8Bit(found->gr_name) : QStringLiteral("group %1").arg(labGroup());
}

// An upload's line as the program writes it; `n` tells the lines apart.
RecordEntry entry(int writer, int n) {
    RecordEntry e;
    e.started = QDateTime(QDate(2024, 5, 2), QTime(9, 0), Qt::UTC).addSecs(qint64(n) * 60 + writer);
    e.ended = e.started.addMSecs(17940);
    e.user = QStringLiteral("anna");
    e.host = QStringLiteral("lab-pc-3");
    e.version = QStringLiteral("1.00");
    e.via = QStringLiteral("terminal");
    e.tags = {{QStringLiteral("writer"), QString::number(writer)}, {QStringLiteral("n"), QString::number(n)}};
    e.port = QStringLiteral("COM5");
    e.com = 5;
    e.address = QStringLiteral("/dev/ttyUSB0");
    e.file = QStringLiteral("/srv/fw/firmware.hex");
    e.fileSize = 10228;
    e.fileLines = 228;
    e.fileSha256 = QString(64, QLatin1Char('a'));
    e.outcome = QStringLiteral("accepted");
    e.reply = QStringLiteral("V1.0");
    return e;
}

RecordProblem appendEntry(const RecordFile &record, RecordEntry e) {
    return record.append([&e](const QString &previousSha256) {
        e.previousSha256 = previousSha256;
        return e.toJsonLine();
    });
}

QString sha256(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A file's lines, each with its line feed.
QList<QByteArray> linesOf(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines;
    QByteArray all = file.readAll();
    while (!all.isEmpty()) {
        const qsizetype feed = all.indexOf('\n');
        const qsizetype end = feed < 0 ? all.size() : feed + 1;
        lines << all.left(end);
        all.remove(0, end);
    }
    return lines;
}

bool writeLines(const QString &path, const QList<QByteArray> &lines) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    for (const QByteArray &line : lines) {
        if (file.write(line) != line.size())
            return false;
    }
    return true;
}

// The child: appends `count` lines to the record as writer `id`, all writers at once from the moment the
// go file appears.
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
        const RecordProblem problem = appendEntry(record, entry(id, n));
        if (!problem.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(problem.text()));
            return 1;
        }
    }
    return 0;
}

// A record of `count` lines over several files, oldest first, as one writer leaves it.
QList<QList<QByteArray>> makeRecord(const QString &folder, int count, qint64 limit) {
    const RecordFile record(folder + QStringLiteral("/uploads.jsonl"), limit);
    for (int n = 0; n < count; ++n) {
        if (!appendEntry(record, entry(0, n)).isEmpty())
            return {};
    }
    QList<QList<QByteArray>> files;
    const QStringList generations = record.generations();
    for (qsizetype g = generations.size() - 1; g >= 0; --g) {
        if (QFile::exists(generations[g]))
            files << linesOf(generations[g]);
    }
    return files;
}

// Writes `files` (oldest first) as the record's generations in `folder`; returns the record.
RecordFile placeRecord(const QString &folder, const QList<QList<QByteArray>> &files) {
    const RecordFile record(folder + QStringLiteral("/uploads.jsonl"));
    const QStringList generations = record.generations();
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (!writeLines(generations[files.size() - 1 - i], files[i]))
            qFatal("cannot write the record");
    }
    return record;
}

// "FILE, line N" for the line at flat index `at` of `files` (oldest first) placed in `folder`.
QString placeOf(const QString &folder, const QList<QList<QByteArray>> &files, qsizetype at) {
    const RecordFile record(folder + QStringLiteral("/uploads.jsonl"));
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (at < files[i].size())
            return QStringLiteral("%1, line %2").arg(record.generations()[files.size() - 1 - i]).arg(at + 1);
        at -= files[i].size();
    }
    return QStringLiteral("(past the end)");
}

QString said(const RecordChain::Check &check) {
    return (check.problems + check.errors).join(QLatin1Char('\n'));
}

// umask for the lifetime of the guard.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : m_old(::umask(mask)) {}
    ~UmaskGuard() { ::umask(m_old); }

private:
    mode_t m_old;
};

} // namespace

class TestRecordChain : public QObject {
    Q_OBJECT

private slots:
    void eachLineNamesTheOneBefore();
    void fourProcessesAcrossRotationsKeepTheChain();
    void anyTamperingIsNamedAtTheFirstLineThatDoesNotFit();
    void everyLinesOwnFieldsAreChecked_data();
    void everyLinesOwnFieldsAreChecked();
    void lineLeftCutIsEndedBeforeTheNext();
    void linesBeforeTheChainAreCounted();
    void sharedRecordsPlace_data();
    void sharedRecordsPlace();
    void settingsRecordGroup_data();
    void settingsRecordGroup();
};

// Lines written across two rotations: each names the line before it by the SHA-256 of its bytes (with
// the line feed), the first line of a file names the last of the file rotated before it, the record's
// very first names none; the check holds and ends at the newest line. A last line longer than a block
// is found from the end all the same.
void TestRecordChain::eachLineNamesTheOneBefore() {
    QTemporaryDir dir;
    const RecordFile record(dir.filePath(QStringLiteral("uploads.jsonl")), 20000);
    for (int n = 0; n < 40; ++n) {
        RecordEntry e = entry(0, n);
        // Now and then a line longer than the 4 KB read back from the end.
        if (n % 7 == 3)
            e.failure = QString(5000 + n, QLatin1Char('x'));
        QVERIFY(appendEntry(record, e).isEmpty());
    }
    QList<QByteArray> all;
    QList<int> firstOfFile;
    const QStringList generations = record.generations();
    for (qsizetype g = generations.size() - 1; g >= 0; --g) {
        if (!QFile::exists(generations[g]))
            continue;
        firstOfFile << int(all.size());
        all << linesOf(generations[g]);
    }
    QCOMPARE(all.size(), 40);
    QVERIFY2(firstOfFile.size() >= 3, qPrintable(QString::number(firstOfFile.size())));
    for (qsizetype i = 0; i < all.size(); ++i) {
        const std::optional<RecordEntry> back = RecordEntry::fromJson(all[i].chopped(1));
        QVERIFY(back && back->chained);
        QCOMPARE(back->tags.value(QStringLiteral("n")), QString::number(i));
        QCOMPARE(back->previousSha256, i == 0 ? QString() : sha256(all[i - 1]));
        QVERIFY(all[i].endsWith(",\"previous_sha256\":" +
                                (i == 0 ? QByteArray("null") : '"' + sha256(all[i - 1]).toLatin1() + '"') +
                                "}\n"));
    }
    const RecordChain::Check check = RecordChain::verify(record);
    QVERIFY2(check.holds(), qPrintable(said(check)));
    QCOMPARE(check.lines, qint64(40));
    QCOMPARE(check.files.size(), firstOfFile.size());
    QCOMPARE(check.lastSha256, sha256(all.constLast()));
    QCOMPARE(check.lastLine,
             QStringLiteral("%1, line %2").arg(record.path()).arg(40 - firstOfFile.constLast()));
}

// Four processes append 150 lines each at once to one record whose limit makes them rotate it three
// times between them: the chain holds over every file, and each writer's lines are whole and in order.
void TestRecordChain::fourProcessesAcrossRotationsKeepTheChain() {
    constexpr int Writers = 4;
    constexpr int Lines = 150;
    const qint64 lineSize = entry(0, 0).toJsonLine().size() + 64;
    const qint64 limit = Writers * Lines * lineSize * 2 / 7;
    for (int round = 0; round < 3; ++round) {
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

        const RecordChain::Check check = RecordChain::verify(record);
        QVERIFY2(check.holds(), qPrintable(said(check)));
        QCOMPARE(check.files.size(), 4);
        QCOMPARE(check.lines, qint64(Writers * Lines));
        QHash<int, int> next;
        for (qsizetype g = record.generations().size() - 1; g >= 0; --g) {
            for (const QByteArray &line : linesOf(record.generations()[g])) {
                const std::optional<RecordEntry> back = RecordEntry::fromJson(line.chopped(1));
                QVERIFY(back);
                const int writer = back->tags.value(QStringLiteral("writer")).toInt();
                QCOMPARE(back->tags.value(QStringLiteral("n")).toInt(), next.value(writer));
                next[writer] = next.value(writer) + 1;
            }
        }
        for (int id = 0; id < Writers; ++id)
            QCOMPARE(next.value(id), Lines);
    }
}

// Generated tamperings of a record of 20 lines in three files: a field of a line edited (the lines of
// the record stay well formed), a line removed, a line inserted (a copy of another, or an edited copy),
// two lines swapped. The check never holds, and its first problem names the first line that does not
// fit: the line after an edited one, the line that took a removed one's place, the inserted one (or, for
// a copy of the line after it, that line), the first of two swapped. An edit of the newest line, or its
// removal, leaves nothing after it to show it: the newest line's SHA-256, kept elsewhere, shows those.
void TestRecordChain::anyTamperingIsNamedAtTheFirstLineThatDoesNotFit() {
    QTemporaryDir source;
    // Eight lines a file.
    const qint64 limit = (entry(0, 10).toJsonLine().size() + 62) * 8 + 40;
    const QList<QList<QByteArray>> record = makeRecord(source.path(), 20, limit);
    QCOMPARE(record.size(), 3);
    {
        const RecordChain::Check check = RecordChain::verify(RecordFile(source.filePath("uploads.jsonl")));
        QVERIFY2(check.holds(), qPrintable(said(check)));
    }
    qsizetype total = 0;
    for (const QList<QByteArray> &file : record)
        total += file.size();
    const auto edited = [](QByteArray line, int how) {
        switch (how) {
        case 0:
            return line.replace("\"user\":\"anna\"", "\"user\":\"bob\"");
        case 1:
            return line.replace("\"outcome\":\"accepted\"", "\"outcome\":\"not accepted\"");
        case 2:
            return line.replace("\"reply\":\"V1.0\"", "\"reply\":\"V1.1\"");
        default:
            return line.replace("\"file_size\":10228", "\"file_size\":10229");
        }
    };

    QRandomGenerator random(2811);
    QMap<int, int> kinds;
    for (int round = 0; round < 400; ++round) {
        QList<QList<QByteArray>> files = record;
        // The flat place of a line: its file and its index there.
        const auto at = [&](qsizetype flat) -> QByteArray & {
            for (QList<QByteArray> &file : files) {
                if (flat < file.size())
                    return file[flat];
                flat -= file.size();
            }
            qFatal("no such line");
        };
        const auto fileOf = [&](qsizetype flat) -> std::pair<qsizetype, qsizetype> {
            for (qsizetype i = 0; i < files.size(); ++i) {
                if (flat < files[i].size())
                    return {i, flat};
                flat -= files[i].size();
            }
            return {files.size() - 1, files.constLast().size()};
        };
        const int kind = random.bounded(4);
        ++kinds[kind];
        qsizetype named = 0; // the flat place the check must name, in the tampered record
        QString what;
        switch (kind) {
        case 0: { // a field edited, in any line but the newest
            const qsizetype line = random.bounded(int(total - 1));
            const int how = random.bounded(4);
            at(line) = edited(at(line), how);
            named = line + 1;
            what = QStringLiteral("line %1 edited (%2)").arg(line).arg(how);
            break;
        }
        case 1: { // a line removed, any but the newest
            const qsizetype line = random.bounded(int(total - 1));
            const auto [file, index] = fileOf(line);
            files[file].removeAt(index);
            // A file left empty would leave no trace of itself; each here has six lines or more.
            named = line;
            what = QStringLiteral("line %1 removed").arg(line);
            break;
        }
        case 2: { // a line inserted: a copy of another, or an edited copy
            const qsizetype copied = random.bounded(int(total));
            const qsizetype before = random.bounded(int(total + 1));
            QByteArray line = at(copied);
            const bool edit = random.bounded(2) == 1;
            if (edit)
                line = edited(line, random.bounded(4));
            const auto [file, index] = fileOf(before);
            files[file].insert(index, line);
            // A copy of the line it now stands before names the same line before it, and fits; that line
            // no longer does.
            named = copied == before ? before + 1 : before;
            what = QStringLiteral("a %1copy of line %2 inserted before line %3")
                       .arg(edit ? QStringLiteral("edited ") : QString())
                       .arg(copied)
                       .arg(before);
            break;
        }
        default: { // two lines swapped
            const qsizetype first = random.bounded(int(total - 1));
            const qsizetype second = first + 1 + random.bounded(int(total - first - 1));
            std::swap(at(first), at(second));
            named = first;
            what = QStringLiteral("lines %1 and %2 swapped").arg(first).arg(second);
            break;
        }
        }
        QTemporaryDir dir;
        const RecordChain::Check check = RecordChain::verify(placeRecord(dir.path(), files));
        const QString expected = placeOf(dir.path(), files, named) + QStringLiteral(": ");
        QVERIFY2(!check.holds() && check.problems.value(0).startsWith(expected),
                 qPrintable(QStringLiteral("%1: expected %2, said:\n%3").arg(what, expected, said(check))));
    }
    for (int kind = 0; kind < 4; ++kind)
        QVERIFY(kinds.value(kind) > 50);
}

void TestRecordChain::everyLinesOwnFieldsAreChecked_data() {
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("to");
    QTest::addColumn<QString>("why"); // a part of the problem

    QTest::newRow("an outcome with no word")
        << QByteArray("\"outcome\":\"accepted\"") << QByteArray("\"outcome\":\"acepted\"")
        << "\"outcome\" is no outcome";
    QTest::newRow("seconds that do not add up")
        << QByteArray("\"seconds\":17.94") << QByteArray("\"seconds\":7.94") << "\"seconds\" is not the time";
    QTest::newRow("ended before started")
        << QByteArray("\"ended\":\"2024-05-02T09:03:17.940Z\"")
        << QByteArray("\"ended\":\"2024-05-02T08:03:17.940Z\"") << "before \"started\"";
    QTest::newRow("a time not in UTC")
        << QByteArray("\"started\":\"2024-05-02T09:03:00.000Z\"")
        << QByteArray("\"started\":\"2024-05-02T09:03:00.000\"") << "\"started\" is not a time in UTC";
    QTest::newRow("a member taken out")
        << QByteArray("\"host\":\"lab-pc-3\",") << QByteArray() << "has no \"host\"";
    QTest::newRow("a member added") << QByteArray("\"via\"") << QByteArray("\"approved\":true,\"via\"")
                                    << "holds \"approved\"";
    QTest::newRow("a tag that is no text")
        << QByteArray("\"n\":\"3\"") << QByteArray("\"n\":3") << "\"tags\" holds a tag";
    QTest::newRow("a failure with no phase")
        << QByteArray("\"failures\":[]")
        << QByteArray("\"failures\":[{\"number\":8020,\"step\":3,\"phase\":\"x\",\"at\":\"2024-05-02T09:03:"
                      "01.000Z\"}]")
        << "\"failures\" holds a failure";
    QTest::newRow("retries below zero")
        << QByteArray("\"retries\":0") << QByteArray("\"retries\":-1") << "\"retries\" is no count";
    QTest::newRow("a SHA-256 in capitals")
        << QByteArray("\"file_sha256\":\"aaaa") << QByteArray("\"file_sha256\":\"AAAA")
        << "\"file_sha256\" is no SHA-256";
    QTest::newRow("a chain link cut short")
        << QByteArray("\"previous_sha256\":\"") << QByteArray("\"previous_sha256\":\"0")
        << "\"previous_sha256\" is no SHA-256";
    QTest::newRow("not JSON any more") << QByteArray("}\n") << QByteArray("\n") << "not JSON";
}

// A line whose own fields are not as the program writes them is named itself, before the chain breaks at
// the line after it.
void TestRecordChain::everyLinesOwnFieldsAreChecked() {
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    QFETCH(QString, why);
    QTemporaryDir dir;
    QList<QList<QByteArray>> files = makeRecord(dir.path(), 6, 0);
    QCOMPARE(files.size(), 1);
    QByteArray &line = files[0][3];
    QVERIFY2(line.contains(from), line.constData());
    line.replace(line.indexOf(from), from.size(), to);
    const RecordChain::Check check = RecordChain::verify(placeRecord(dir.path(), files));
    QVERIFY(!check.holds());
    const QString expected = placeOf(dir.path(), files, 3) + QStringLiteral(": ");
    QVERIFY2(check.problems.value(0).startsWith(expected) && check.problems.value(0).contains(why),
             qPrintable(said(check)));
    // The line after it no longer follows it.
    QVERIFY2(check.problems.value(1).startsWith(placeOf(dir.path(), files, 4) +
                                                QStringLiteral(": does not follow")),
             qPrintable(said(check)));
}

// A writer that stopped half way left a line without its end: the next line starts on a line of its own
// and names the cut line as it now stands; the check names the cut line, and only it.
void TestRecordChain::lineLeftCutIsEndedBeforeTheNext() {
    QTemporaryDir dir;
    const RecordFile record(dir.filePath(QStringLiteral("uploads.jsonl")));
    for (int n = 0; n < 3; ++n)
        QVERIFY(appendEntry(record, entry(0, n)).isEmpty());
    QList<QByteArray> lines = linesOf(record.path());
    lines.last().chop(40);
    QVERIFY(writeLines(record.path(), lines));
    QVERIFY(appendEntry(record, entry(0, 3)).isEmpty());

    const QList<QByteArray> after = linesOf(record.path());
    QCOMPARE(after.size(), 4);
    QCOMPARE(after[2], lines.last() + '\n');
    const std::optional<RecordEntry> fourth = RecordEntry::fromJson(after[3].chopped(1));
    QVERIFY(fourth);
    QCOMPARE(fourth->previousSha256, sha256(after[2]));
    const RecordChain::Check check = RecordChain::verify(record);
    QCOMPARE(check.problems.size(), 1);
    QVERIFY2(check.problems[0].startsWith(record.path() + QStringLiteral(", line 3: not JSON")),
             qPrintable(said(check)));
}

// A record kept before the chain existed: its lines are counted as such, the first new line names the
// last of them, and the check holds. Such a line after the chain has begun does not fit.
void TestRecordChain::linesBeforeTheChainAreCounted() {
    QTemporaryDir dir;
    const RecordFile record(dir.filePath(QStringLiteral("uploads.jsonl")));
    QList<QByteArray> old;
    for (int n = 0; n < 3; ++n) {
        QByteArray line = entry(0, n).toJsonLine();
        // As an earlier version wrote it: none of the members added since.
        for (const char *member : {",\"tags\":{\"n\":\"%1\",\"writer\":\"0\"}", ",\"retries\":0",
                                   ",\"failures\":[]", ",\"previous_sha256\":null"})
            line.replace(QByteArray(member).replace("%1", QByteArray::number(n)), "");
        old << line;
    }
    QVERIFY2(!old[0].contains("previous_sha256") && !old[0].contains("tags"), old[0].constData());
    QVERIFY(writeLines(record.path(), old));
    QVERIFY(appendEntry(record, entry(0, 3)).isEmpty());
    RecordChain::Check check = RecordChain::verify(record);
    QVERIFY2(check.holds(), qPrintable(said(check)));
    QCOMPARE(check.unchained, qint64(3));
    QCOMPARE(check.lines, qint64(4));

    QList<QByteArray> lines = linesOf(record.path());
    lines << old[0];
    QVERIFY(writeLines(record.path(), lines));
    check = RecordChain::verify(record);
    QCOMPARE(check.problems.size(), 1);
    QVERIFY2(check.problems[0].startsWith(record.path() + QStringLiteral(", line 5: has no previous_sha256")),
             qPrintable(said(check)));
}

void TestRecordChain::sharedRecordsPlace_data() {
    QTest::addColumn<QString>("folder"); // "OWNER MODE", "missing" or "link"
    QTest::addColumn<QString>("file");   // "none", or "OWNER GROUP MODE"
    QTest::addColumn<QString>("reason"); // empty: the line is written

    QTest::newRow("root's, its group's, 2770, no file yet") << "root 2770"
                                                            << "none"
                                                            << "";
    QTest::newRow("a file another member made") << "root 2770"
                                                << "nobody lab 0660"
                                                << "";
    QTest::newRow("readable by all") << "root 2750"
                                     << "root lab 0664"
                                     << "";
    QTest::newRow("a member's folder") << "nobody 2770"
                                       << "none"
                                       << "Owned by nobody, not by root";
    QTest::newRow("writable by all") << "root 2777"
                                     << "none"
                                     << "Writable by others (mode 2777)";
    QTest::newRow("not set-group-ID") << "root 0770"
                                      << "none"
                                      << "Not set-group-ID (mode 0770)";
    QTest::newRow("sticky") << "root 3770"
                            << "none"
                            << "Sticky (mode 3770)";
    QTest::newRow("a file in another group") << "root 2770"
                                             << "root root 0660"
                                             << "In the group root, not in its folder's group %group";
    QTest::newRow("a file writable by all") << "root 2770"
                                            << "root lab 0666"
                                            << "Writable by others (mode 0666)";
    QTest::newRow("no folder: it is not made") << "missing"
                                               << "none" << qt_error_string(ENOENT);
    QTest::newRow("the folder a link") << "link"
                                       << "none"
                                       << "Is a symbolic link";
}

// The place a lab's record is shared in, as root sets it up (the folder root's and its group's, 2770):
// a line goes in, and the file made for it is the group's and writable by the group (0660), whatever
// the umask; every other layout is refused with why, and nothing is made.
void TestRecordChain::sharedRecordsPlace() {
    QFETCH(QString, folder);
    QFETCH(QString, file);
    QFETCH(QString, reason);
    if (::geteuid() != 0)
        QSKIP("only root can make root's and another user's files");
    reason.replace(QLatin1String("%group"), labGroupName());
    const auto id = [](const QString &name) -> uint {
        return name == QLatin1String("nobody") ? Nobody : name == QLatin1String("lab") ? labGroup() : 0;
    };

    QTemporaryDir dir;
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
    const QString lab = dir.filePath(QStringLiteral("lab"));
    const QString path = lab + QStringLiteral("/uploads.jsonl");
    if (folder == QLatin1String("link")) {
        const QString real = dir.filePath(QStringLiteral("real"));
        QVERIFY(QDir().mkdir(real));
        QVERIFY(::chown(QFile::encodeName(real).constData(), 0, labGroup()) == 0);
        QVERIFY(::chmod(QFile::encodeName(real).constData(), 02770) == 0);
        QVERIFY(QFile::link(real, lab));
    } else if (folder != QLatin1String("missing")) {
        QVERIFY(QDir().mkdir(lab));
        const QStringList words = folder.split(QLatin1Char(' '));
        QVERIFY(::chown(QFile::encodeName(lab).constData(), id(words[0]), labGroup()) == 0);
        QVERIFY(::chmod(QFile::encodeName(lab).constData(), mode_t(words[1].toUInt(nullptr, 8))) == 0);
    }
    if (file != QLatin1String("none")) {
        const QStringList words = file.split(QLatin1Char(' '));
        QVERIFY(writeLines(path, {}));
        QVERIFY(::chown(QFile::encodeName(path).constData(), id(words[0]), id(words[1])) == 0);
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(words[2].toUInt(nullptr, 8))) == 0);
    }
    const QStringList before =
        QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    const RecordFile record(path, RecordFile::DefaultLimit, RecordFile::Sharing::Group);
    // What --verify says of the place before the first line, and what the line meets.
    const RecordProblem seen = record.placeProblem();
    QVERIFY2(reason.isEmpty() ? seen.isEmpty() : seen.reason.startsWith(reason), qPrintable(seen.text()));
    RecordProblem problem;
    {
        const UmaskGuard mask(022);
        problem = appendEntry(record, entry(0, 0));
    }
    if (!reason.isEmpty()) {
        QVERIFY2(problem.reason.startsWith(reason), qPrintable(problem.text()));
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
        if (file == QLatin1String("none"))
            QVERIFY(!QFileInfo::exists(path));
        return;
    }
    QVERIFY2(problem.isEmpty(), qPrintable(problem.text()));
    struct stat info {};
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &info), 0);
    QCOMPARE(info.st_gid, file == QLatin1String("none") ? labGroup() : gid_t(id(file.section(' ', 1, 1))));
    if (file == QLatin1String("none"))
        QCOMPARE(info.st_mode & 07777, mode_t(0660));
    // Nothing left beside it from the making.
    QCOMPARE(QDir(lab).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("uploads.jsonl")});
    QVERIFY(RecordChain::verify(record).holds());
}

void TestRecordChain::settingsRecordGroup_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("tags"); // "k=v;k=v"
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("problem"); // a part of it

    QTest::newRow("nothing") << QByteArray("[ports]\n3=/dev/ttyUSB0\n") << ""
                             << ""
                             << "";
    QTest::newRow("tags and a path, CR LF")
        << QByteArray("[ports]\r\n3=/dev/ttyUSB0\r\n[record]\r\ntags=site=Lab 2\r\ntags = bench=4 \r\n"
                      "path=/srv/lab/corvane/uploads.jsonl\r\n")
        << "bench=4;site=Lab 2"
        << "/srv/lab/corvane/uploads.jsonl"
        << "";
    QTest::newRow("CR alone") << QByteArray("[record]\rtags=a=1\r; a comment\rtags=b=\r") << "a=1;b="
                              << ""
                              << "";
    QTest::newRow("another group's keys are not ours")
        << QByteArray("[files]\npath=/x\n[record]\ntags=a=1\n") << "a=1"
        << ""
        << "";
    QTest::newRow("a relative path") << QByteArray("[record]\npath=lab/uploads.jsonl\n") << ""
                                     << "lab/uploads.jsonl"
                                     << "line 2: the record's path must be a whole path";
    QTest::newRow("a tag without a value") << QByteArray("[record]\ntags=site\n") << ""
                                           << ""
                                           << "line 2: a tag is KEY=VALUE";
    QTest::newRow("a key that is no word") << QByteArray("[record]\ntags=work order=17\n") << ""
                                           << ""
                                           << "\"work order\" is no tag key";
    QTest::newRow("a tag twice") << QByteArray("[record]\ntags=a=1\n\ntags=a=2\n") << "a=1"
                                 << ""
                                 << "line 4: the tag \"a\" is given twice (also on line 2)";
    // The port map's reader's rules: a byte order mark is passed over, a line that is no text is named.
    QTest::newRow("a byte order mark, then a line that is no text")
        << QByteArray("\xEF\xBB\xBF[record]\ntags=a=1\ntags=b=\x01\n") << "a=1"
        << ""
        << "corvane.ini, line 3: the line is not understood: it holds the character U+0001";
    QTest::newRow("an unknown key") << QByteArray("[record]\ntag=a=1\n") << ""
                                    << ""
                                    << "\"tag=a=1\" is not a setting of the [record] group";
}

void TestRecordChain::settingsRecordGroup() {
    QFETCH(QByteArray, text);
    QFETCH(QString, tags);
    QFETCH(QString, path);
    QFETCH(QString, problem);
    const RecordSettings settings = RecordSettings::parse(text, QStringLiteral("corvane.ini"));
    QStringList got;
    for (auto it = settings.tags.cbegin(); it != settings.tags.cend(); ++it)
        got << it.key() + QLatin1Char('=') + it.value();
    QCOMPARE(got.join(QLatin1Char(';')), tags);
    QCOMPARE(settings.path, path);
    QVERIFY2(settings.problem.contains(problem), qPrintable(settings.problem));
    QCOMPARE(settings.problem.isEmpty(), problem.isEmpty());
    QCOMPARE(settings.file().sharing(),
             path.isEmpty() ? RecordFile::Sharing::Private : RecordFile::Sharing::Group);
}

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(WriterVariable))
        return runWriter(qEnvironmentVariable(WriterVariable));
    TestRecordChain test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_recordchain.moc"
