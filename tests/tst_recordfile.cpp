// The upload record on disk: where it is, whole lines from many processes at once, the rotation at its
// size limit under the lock, what a folder or disk that cannot take it says, and the line's own form.
#include "recordcheck.h"
#include "recordfile.h"
#include "uploadrecord.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Set in a child's environment, this makes the same test binary run as a record writer. Its value
// is the job: five fields joined by "|", which are the record's path, its size limit, the writer's
// id, the number of lines and the path of the go file.
const char WriterVariable[] = "CORVANE_RECORD_WRITER";

// A line of about `length` bytes that says who wrote it and its number.
QByteArray numberedLine(int writer, int number, int length) {
    const QByteArray head = QByteArray("{\"writer\":") + QByteArray::number(writer) +
                            ",\"n\":" + QByteArray::number(number) + ",\"pad\":\"";
    // qMax() keeps the padding from going negative: when the length is too small for the head and
    // the ending, the line comes out longer than asked, but still complete JSON.
    return head + QByteArray(qMax(0, length - int(head.size()) - 3), 'x') + "\"}\n";
}

int lineLength(int writer, int number) {
    return 80 + (number * 37 + writer * 11) % 300;
}

// The child: appends `count` lines of varying length to the record as writer `id`, all writers at once
// from the moment the go file appears.
int runWriter(const QString &job) {
    // The order of the fields must match the string the parent builds in
    // manyProcessesAtOnceWriteWholeLinesOnly(). A "|" inside a path would shift every field after
    // it.
    const QStringList parts = job.split(QLatin1Char('|'));
    const RecordFile record(parts.value(0), parts.value(1).toLongLong());
    const int id = parts.value(2).toInt();
    const int count = parts.value(3).toInt();
    QElapsedTimer waited;
    waited.start();
    // The wait ends after ten seconds even without a go file, so a child whose parent gave up does
    // not stay behind for good; it then writes its lines and exits.
    while (!QFile::exists(parts.value(4)) && waited.elapsed() < 10000)
        QThread::usleep(500);
    for (int n = 0; n < count; ++n) {
        const RecordProblem problem = record.append(numberedLine(id, n, lineLength(id, n)));
        if (!problem.isEmpty()) {
            // The parent forwards its children's output, so this text shows up in the test log
            // next to the exit code of 1 that fails the test.
            std::fprintf(stderr, "%s\n", qPrintable(problem.text()));
            return 1;
        }
    }
    return 0;
}

// Returns the lines oldest first. generations() starts with the record itself and goes back in
// age, so the loop runs from its end. Each line is parsed and written out again, and QJsonObject
// sorts its keys: what was written with "writer" first comes back starting with "n", which the
// caller's startsWith() relies on.
QStringList readAllGenerations(const RecordFile &record, QString *problem) {
    QStringList lines;
    const QStringList generations = record.generations();
    for (qsizetype i = generations.size() - 1; i >= 0; --i) {
        for (const QJsonObject &object : RecordCheck::lines(generations[i], problem))
            lines << QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }
    return lines;
}

// Another account, for what someone else owns; only root can make files of theirs.
constexpr uid_t Nobody = 65534;

bool isRoot() {
    return ::geteuid() == 0;
}

QString userName() {
    // Without USER this gives the number instead, such as "user 1000".
    return qEnvironmentVariable("USER", QStringLiteral("user %1").arg(::geteuid()));
}

// Everything under a folder as lstat() sees it, links not followed, with each regular file's bytes.
QMap<QString, QString> snapshot(const QString &root) {
    QMap<QString, QString> entries;
    // QDir::System is what makes the iterator list dangling links and FIFOs too; without it a
    // planted link to nothing would be missing from the map.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        QString what = QStringLiteral("%1 %2 %3 ").arg(info.st_mode, 0, 8).arg(info.st_uid).arg(info.st_size);
        if (S_ISLNK(info.st_mode)) {
            what += QFile::symLinkTarget(path);
        } else if (S_ISREG(info.st_mode)) {
            // Reached for regular files alone: opening a FIFO to read it could block the test for
            // good.
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                what += QString::fromLatin1(file.readAll().toHex());
        }
        entries.insert(path, what);
    }
    return entries;
}

// Returns false as soon as one step fails. The mode is set by chmod() and not by mkdir(), because
// the umask cuts bits from the latter: 0777 under a umask of 022 would come out as 0755 and the
// case would test something else.
bool makeFolder(const QString &path, mode_t mode, uid_t owner) {
    return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0 &&
           ::chmod(QFile::encodeName(path).constData(), mode) == 0 &&
           (owner == ::geteuid() || ::lchown(QFile::encodeName(path).constData(), owner, owner) == 0);
}

bool makeFile(const QString &path, const QByteArray &bytes, mode_t mode, uid_t owner) {
    // The flush puts the bytes in the file before its mode and owner change, and its result shows
    // whether they really got there.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush() &&
           ::chmod(QFile::encodeName(path).constData(), mode) == 0 &&
           (owner == ::geteuid() || ::lchown(QFile::encodeName(path).constData(), owner, owner) == 0);
}

bool makeLink(const QString &path, const QString &target, uid_t owner) {
    // lchown() changes the link itself. A plain chown() would follow it and give the target away,
    // or fail where the link dangles.
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) == 0 &&
           (owner == ::geteuid() || ::lchown(QFile::encodeName(path).constData(), owner, owner) == 0);
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot of the same name, which then runs once per row and picks up its columns with QFETCH.
// The column names and types must therefore agree between the two.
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
    void refusesWhatOthersCouldPlant_data();
    void refusesWhatOthersCouldPlant();
    void generatedLayoutsNeverWriteThroughAPlant();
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
    // A fixed HOME makes the expected path the same on every machine and for every account.
    qputenv("HOME", "/home/operator");
    if (state == QLatin1String("-"))
        qunsetenv("XDG_STATE_HOME");
    else
        qputenv("XDG_STATE_HOME", state.toLocal8Bit());
    const QString got = RecordFile::defaultPath();
    // Both variables go back before the comparison, because a QCOMPARE that fails returns from the
    // function at once and would leave the changed environment to the tests after it.
    qputenv("HOME", oldHome);
    qputenv("XDG_STATE_HOME", oldState);
    QCOMPARE(got, QString(path).replace(QLatin1String("%home"), QStringLiteral("/home/operator")));
}

void TestRecordFile::privateFolderAndFile() {
    QTemporaryDir dir;
    // Neither folder exists yet, so append() has to make both of them as well as the file.
    const RecordFile record(dir.filePath(QStringLiteral("state/corvane/uploads.jsonl")));
    QVERIFY(record.append("{\"n\":1}\n").isEmpty());
    for (const QString &folder : {QStringLiteral("state"), QStringLiteral("state/corvane")}) {
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(dir.filePath(folder)).constData(), &info), 0);
        // The mask drops the file type bits that st_mode also carries. Both folders are checked,
        // as a parent made on the way could otherwise keep wider permissions than the last one.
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
    // Newest first, as generations() lists them: seven lines in the record, then three full files.
    const QList<qint64> sizes{700, 1000, 1000, 1000};
    for (int i = 0; i < generations.size(); ++i)
        QCOMPARE(QFileInfo(generations[i]).size(), sizes[i]);
    QVERIFY(!QFile::exists(record.path() + QStringLiteral(".4")));
    QString problem;
    const QStringList lines = readAllGenerations(record, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // Lines 0 to 19 went with the two oldest files; the rest are there in order.
    QCOMPARE(lines.size(), 37);
    // The first line left must be number 20, the next 21, and so on up to 56, so a gap, a repeat
    // or files read in the wrong order all show here.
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
        // QProcess can be neither copied nor moved, hence the pointers. The list is declared after
        // the folder, so if a check fails and returns early, the processes are ended before the
        // folder is removed.
        std::vector<std::unique_ptr<QProcess>> writers;
        for (int id = 0; id < Writers; ++id) {
            auto process = std::make_unique<QProcess>();
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(
                QString::fromLatin1(WriterVariable),
                QStringLiteral("%1|%2|%3|%4|%5").arg(record.path()).arg(limit).arg(id).arg(Lines).arg(go));
            process->setProcessEnvironment(env);
            process->setProcessChannelMode(QProcess::ForwardedChannels);
            // Starts this same program without arguments; the variable in its environment is what
            // sends main() into runWriter().
            process->start(QCoreApplication::applicationFilePath(), {});
            QVERIFY(process->waitForStarted(10000));
            writers.push_back(std::move(process));
        }
        // Only now, with all children started, does the go file appear. A child that is still
        // loading finds it there on its first look, so none can miss the start.
        QFile(go).open(QIODevice::WriteOnly);
        for (const auto &process : writers) {
            QVERIFY(process->waitForFinished(60000));
            QCOMPARE(process->exitCode(), 0);
        }

        QString problem;
        const QStringList generations = record.generations();
        QHash<int, int> next; // writer -> the number its next line must have, oldest file first
        for (qsizetype i = generations.size() - 1; i >= 0; --i) {
            // All the names generations() gives must exist, so fewer than three rotations would
            // fail here.
            QVERIFY2(QFile::exists(generations[i]), qPrintable(generations[i]));
            const QList<QJsonObject> lines = RecordCheck::lines(generations[i], &problem);
            QVERIFY2(problem.isEmpty(), qPrintable(generations[i] + QStringLiteral(": ") + problem));
            for (const QJsonObject &line : lines) {
                const int writer = line.value(QStringLiteral("writer")).toInt();
                // Each writer's numbers must go up by one across the files. A line written twice,
                // say 7 after 7, meets an expected 8; a lost or swapped line fails in the same
                // way. Other writers' lines may stand in between.
                QCOMPARE(line.value(QStringLiteral("n")).toInt(), next.value(writer));
                next[writer] = next.value(writer) + 1;
            }
            const qint64 size = QFileInfo(generations[i]).size();
            QVERIFY2(size <= limit, qPrintable(QString::number(size)));
            // A file rotates when the next line would take it past the limit, and no line is
            // longer than 379 bytes, so a rotated file must be within 379 bytes of the limit. One
            // that a second, needless rotation moved would be much shorter. The record itself, at
            // 0, may have any size up to the limit.
            if (i > 0)
                QVERIFY2(size > limit - LongestLine,
                         qPrintable(QStringLiteral("%1: %2 bytes").arg(generations[i]).arg(size)));
        }
        // Catches lines missing at a writer's end, which the running numbers above cannot show.
        for (int id = 0; id < Writers; ++id)
            QCOMPARE(next.value(id), Lines);
    }
}

void TestRecordFile::whatCannotBeWrittenSaysWhy_data() {
    // The reasons come from qt_error_string(), so the test expects the system's own wording,
    // whatever its language.
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason");
    // These hold for root too, who may write anywhere a permission would stop others.
    QTest::newRow("the state folder is a file") << "file" << qt_error_string(ENOTDIR);
    QTest::newRow("the record is a folder") << "folder" << qt_error_string(EISDIR);
    QTest::newRow("a file the system lets grow no further") << "limit" << qt_error_string(EFBIG);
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
        // Makes a folder at the record's own path, with the name uploads.jsonl, so that opening it
        // for writing fails.
        QVERIFY(QDir().mkpath(path));
    } else {
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QVERIFY(makeFile(path, "{\"n\":0}\n", 0600, ::geteuid()));
    }
    // A file size limit plays the full disk: the line goes in only in part, then no further.
    rlimit before{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG
    // instead, which is what the row expects.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (how == QLatin1String("limit")) {
        rlimit limit = before;
        // The record already holds 8 bytes and the new line has 8 more, so 4 of them fit below the
        // limit of 12 before the write fails. Only the soft limit is lowered; the hard one stays,
        // so the old value can be put back without root.
        limit.rlim_cur = 12;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    const RecordProblem problem = RecordFile(path).append("{\"n\":1}\n");
    ::setrlimit(RLIMIT_FSIZE, &before);
    // The limit and the handler hold for the whole process, so both are restored before the
    // checks, which may return early and whose output may itself go to a file.
    std::signal(SIGXFSZ, oldHandler);
    QCOMPARE(problem.reason, reason);
    QVERIFY2(problem.text().endsWith(QStringLiteral(": ") + reason), qPrintable(problem.text()));
    // The 4 bytes that did go in must be gone again. Left there, they would run into the next line
    // appended and damage that one too.
    if (how == QLatin1String("limit")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("{\"n\":0}\n"));
    }
}

void TestRecordFile::refusesWhatOthersCouldPlant_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason"); // empty: the line is written
    // Rows with true are skipped unless the test runs as root, since giving a file to another user
    // takes root.
    QTest::addColumn<bool>("asRoot");    // needs another user's files

    QTest::newRow("the record, a link to another user's file") << "record links to victim"
                                                               << "Is a symbolic link" << false;
    QTest::newRow("the record, a dangling link") << "record dangles"
                                                 << "Is a symbolic link" << false;
    QTest::newRow("the record's folder, a link") << "folder links"
                                                 << "Is a symbolic link" << false;
    QTest::newRow("the record's folder, another user's, writable by all")
        << "folder nobody 0777"
        << "Owned by nobody, not by root" << true;
    QTest::newRow("the record's folder, writable by all") << "folder 0777"
                                                          << "Writable by others (mode 0777)" << false;
    // The sticky bit stops others from removing or renaming what is there, but not from creating
    // new names. That is enough for a folder above, as the "above sticky" row expects, but not for
    // the record's own folder, where someone could put a file or link under the record's name
    // first.
    QTest::newRow("the record's folder, sticky and writable by all")
        << "folder 1777"
        << "Writable by others (mode 1777)" << false;
    QTest::newRow("the record's folder, writable by its group")
        << "folder 0770"
        << "Writable by its group (mode 0770)" << false;
    QTest::newRow("the record, writable by all") << "record 0666"
                                                 << "Writable by others (mode 0666)" << false;
    QTest::newRow("the record, another user's") << "record nobody"
                                                << "Owned by nobody, not by root" << true;
    QTest::newRow("the record, a FIFO") << "record fifo"
                                        << "Not a regular file" << false;
    QTest::newRow("a folder above, another user's") << "above nobody"
                                                    << "Owned by nobody, not by root" << true;
    QTest::newRow("a folder above, writable by all") << "above 0777"
                                                     << "Writable by others (mode 0777)" << false;
    QTest::newRow("a link above, planted in a folder all may write")
        << "above sticky, link nobody"
        << "A symbolic link owned by nobody" << true;

    QTest::newRow("a link above of the user's own") << "above own link"
                                                    << "" << false;
    QTest::newRow("a sticky folder above, writable by all") << "above sticky"
                                                            << "" << false;
    // Reading by others is no reason to refuse; the write bits are what counts.
    QTest::newRow("the record, readable by all") << "record 0644"
                                                 << "" << false;
}

// Run as root, as the record of a root session is where a planted link does harm: every way someone
// else could redirect the line is refused, says which place and why, and changes nothing anywhere; the
// user's own links above the record's folder are followed.
void TestRecordFile::refusesWhatOthersCouldPlant() {
    QFETCH(QString, how);
    QFETCH(QString, reason);
    QFETCH(bool, asRoot);
    if (asRoot && !isRoot())
        QSKIP("only root can make another user's files");
    // Without root the victim belongs to the user, which still serves the rows that do not depend
    // on its owner.
    const uid_t other = isRoot() ? Nobody : ::geteuid();
    if (!reason.isEmpty() && !isRoot())
        reason.replace(QLatin1String("root"), userName());

    QTemporaryDir dir;
    const QString root = dir.path();
    QString state = root + QStringLiteral("/state");
    const QString victim = root + QStringLiteral("/victim");
    QVERIFY(makeFile(victim, "victim\n", 0644, other));
    QVERIFY(makeFolder(root + QStringLiteral("/elsewhere"), 0755, ::geteuid()));
    const QString folder = state + QStringLiteral("/corvane");
    const QString record = folder + QStringLiteral("/uploads.jsonl");
    // The rows about folders above replace this with a longer path, most of whose folders do not
    // exist yet, so append() would have to make them.
    QString pathGiven = record;
    int fifoReader = -1;
    const auto ownState = [&] { return makeFolder(state, 0700, ::geteuid()); };
    const auto ownFolder = [&] { return ownState() && makeFolder(folder, 0700, ::geteuid()); };

    if (how == QLatin1String("record links to victim")) {
        QVERIFY(ownFolder() && makeLink(record, victim, ::geteuid()));
    } else if (how == QLatin1String("record dangles")) {
        QVERIFY(ownFolder() && makeLink(record, root + QStringLiteral("/made"), ::geteuid()));
    } else if (how == QLatin1String("folder links")) {
        // This case must be tested before the general "folder " prefix below, which would match it
        // and read "links" as a mode.
        QVERIFY(ownState() && makeLink(folder, root + QStringLiteral("/elsewhere"), ::geteuid()));
    } else if (how.startsWith(QLatin1String("folder "))) {
        // The last word is the mode in octal and "nobody" may stand before it: "folder nobody
        // 0777" gives mode 0777 and the other owner, "folder 1777" gives the sticky mode and the
        // user's own.
        const QStringList words = how.split(QLatin1Char(' '));
        QVERIFY(ownState());
        QVERIFY(makeFolder(folder, mode_t(words.constLast().toUInt(nullptr, 8)),
                           words.contains(QLatin1String("nobody")) ? other : ::geteuid()));
    } else if (how == QLatin1String("record 0666") || how == QLatin1String("record 0644")) {
        QVERIFY(ownFolder() &&
                makeFile(record, "{\"n\":0}\n", mode_t(how.right(4).toUInt(nullptr, 8)), ::geteuid()));
    } else if (how == QLatin1String("record nobody")) {
        QVERIFY(ownFolder() && makeFile(record, "{\"n\":0}\n", 0600, other));
    } else if (how == QLatin1String("record fifo")) {
        QVERIFY(ownFolder());
        QCOMPARE(::mkfifo(QFile::encodeName(record).constData(), 0600), 0);
        // With a reader there, a writer that took it for a file would not hang but write into it.
        fifoReader = ::open(QFile::encodeName(record).constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(fifoReader >= 0);
    } else if (how == QLatin1String("above nobody") || how == QLatin1String("above 0777")) {
        const QString above = root + QStringLiteral("/home");
        const bool nobody = how == QLatin1String("above nobody");
        QVERIFY(makeFolder(above, nobody ? 0755 : 0777, nobody ? other : ::geteuid()));
        pathGiven = above + QStringLiteral("/state/corvane/uploads.jsonl");
    } else if (how == QLatin1String("above sticky, link nobody") || how == QLatin1String("above sticky")) {
        const QString tmp = root + QStringLiteral("/tmp");
        QVERIFY(makeFolder(tmp, 01777, ::geteuid()));
        if (how == QLatin1String("above sticky"))
            QVERIFY(makeFolder(tmp + QStringLiteral("/state"), 0700, ::geteuid()));
        else
            QVERIFY(makeLink(tmp + QStringLiteral("/state"), root + QStringLiteral("/elsewhere"), other));
        pathGiven = tmp + QStringLiteral("/state/corvane/uploads.jsonl");
    } else if (how == QLatin1String("above own link")) {
        // The target is relative and so resolves beside the link, to the "elsewhere" folder made
        // above. The record must end up in elsewhere/state/corvane.
        QVERIFY(makeLink(root + QStringLiteral("/home"), QStringLiteral("elsewhere"), ::geteuid()));
        pathGiven = root + QStringLiteral("/home/state/corvane/uploads.jsonl");
    } else {
        QFAIL("no such case");
    }

    // Taken after the layout is complete and just before the append, so what differs later is the
    // append's doing.
    const QMap<QString, QString> before = snapshot(root);
    const QByteArray line = "{\"n\":1}\n";
    const RecordProblem problem = RecordFile(pathGiven).append(line);
    if (fifoReader >= 0) {
        // Nothing came through: no byte, whether or not it was opened.
        char buffer[64];
        // read() gives 0 when no writer has the FIFO open and -1 when one has but sent nothing.
        // Bytes that were written stay readable after the writer closes, so they would show as a
        // positive count.
        QVERIFY(::read(fifoReader, buffer, sizeof buffer) <= 0);
        ::close(fifoReader);
    }
    if (reason.isEmpty()) {
        QVERIFY2(problem.isEmpty(), qPrintable(problem.text()));
        // The real path, with links resolved, because the snapshot lists files where they really
        // are.
        const QString written = QFileInfo(pathGiven).canonicalFilePath();
        QFile file(written);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().endsWith(line));
        // Nothing else changed; what was made is the record and its folders.
        const QMap<QString, QString> after = snapshot(root);
        for (auto it = after.cbegin(); it != after.cend(); ++it) {
            // Skips the record and the folders leading to it, whose size may change as entries are
            // added. Anything else that is new has no value in the first snapshot and so fails the
            // comparison.
            if (!written.startsWith(it.key()))
                QCOMPARE(it.value(), before.value(it.key()));
        }
        return;
    }
    QCOMPARE(problem.reason, reason);
    QVERIFY2(problem.what.startsWith(QStringLiteral("cannot use ") + root), qPrintable(problem.text()));
    // A refusal must leave no trace: no folder made on the way, no file created through a dangling
    // link, no changed mode or owner.
    QCOMPARE(snapshot(root), before);
}

// Layouts made at random from what a folder or the record can be (missing, the user's own with any mode,
// another user's, a link of either to a folder or to nothing, a FIFO): the line is written exactly when
// every folder from the top to the record is the user's (or root's above the record's own folder), none
// writable by others unless sticky above it, no link but the user's or root's above it, and the record a
// regular file of the user's writable by no one else. Whatever the layout, nothing but that record ever
// changes.
void TestRecordFile::generatedLayoutsNeverWriteThroughAPlant() {
    const bool root = isRoot();
    const uid_t me = ::geteuid();
    // The fixed seed gives the same layouts on each run, so a layout named in a failure can be
    // made again. Runs as root and as a user differ, because the bounds of the draws do.
    QRandomGenerator random(2417);
    int written = 0;
    int refused = 0;
    for (int round = 0; round < 300; ++round) {
        QTemporaryDir dir;
        const QString top = dir.path();
        QVERIFY(makeFile(top + QStringLiteral("/victim"), "victim\n", 0644, root ? Nobody : me));
        QString path = top;
        // The verdict append() is expected to reach, worked out step by step as the layout is
        // built. Once false it stays false.
        bool safe = true;
        bool missing = false;
        QString layout;
        for (int level = 0; level < 4; ++level) {
            const bool own = level == 3; // the record's own folder
            path += QStringLiteral("/d%1").arg(level);
            // Below a missing folder nothing can be made, but the path still grows to its full
            // depth; append() is left to make the rest.
            if (missing)
                continue;
            // Kinds 0 to 4 are the user's own folders with the modes below and 5 is a missing one.
            // Kinds 6 to 8 bring in another owner or a link and are drawn only as root.
            const int kind = random.bounded(root ? 9 : 6);
            layout += QString::number(kind);
            static const mode_t modes[] = {0700, 0755, 0777, 01777, 0770};
            if (kind < 5) {
                const mode_t mode = modes[kind];
                QVERIFY(makeFolder(path, mode, me));
                // 022 covers the write bits of group and others, 01000 is the sticky bit. So 0755
                // passes at every level, 01777 passes at levels 0 to 2 but not at 3, and 0777 and
                // 0770 pass nowhere.
                safe = safe && ((mode & 022) == 0 || (!own && (mode & 01000)));
            } else if (kind == 5) {
                missing = true;
            } else if (kind == 6) {
                QVERIFY(makeFolder(path, 0755, Nobody));
                safe = false;
            } else {
                // A link to a fresh folder, the user's (7) or another user's (8); the folder it leads to is
                // the user's.
                const QString target = top + QStringLiteral("/t%1").arg(level);
                // The path goes on through the link, so the levels after it are made inside this
                // target.
                QVERIFY(makeFolder(target, 0755, me));
                QVERIFY(makeLink(path, target, kind == 7 ? me : Nobody));
                safe = safe && !own && kind == 7;
            }
        }
        const QString record = path + QStringLiteral("/uploads.jsonl");
        // The record is prepared only where the folders would all be accepted. Elsewhere the
        // verdict is already fixed, and in a missing folder there is nowhere to put it.
        if (!missing && safe) {
            const int kind = random.bounded(root ? 7 : 6);
            layout += QLatin1Char('/') + QString::number(kind);
            switch (kind) {
            case 0:
                // No record yet: append() must create it, and the layout stays acceptable.
                break;
            case 1:
            case 2:
            case 3: {
                static const mode_t modes[] = {0600, 0644, 0666, 0620};
                // Kind 1 takes 0600, kind 2 takes 0644 and kind 3 either 0666 or 0620. The second
                // draw is made for all three kinds and multiplied away for the first two, so it
                // moves the random sequence on either way.
                const mode_t mode = modes[kind - 1 + random.bounded(2) * (kind == 3 ? 1 : 0)];
                QVERIFY(makeFile(record, "{\"n\":0}\n", mode, me));
                safe = (mode & 022) == 0;
                break;
            }
            case 4:
                QVERIFY(makeLink(record, top + QStringLiteral("/victim"), me));
                safe = false;
                break;
            case 5:
                // "made" does not exist. Were the link followed, the file would appear and the
                // second snapshot would show it.
                QVERIFY(makeLink(record, top + QStringLiteral("/made"), me));
                safe = false;
                break;
            default:
                QVERIFY(makeFile(record, "{\"n\":0}\n", 0600, Nobody));
                safe = false;
            }
        }
        const QMap<QString, QString> before = snapshot(top);
        const RecordProblem problem = RecordFile(record).append("{\"n\":1}\n");
        // Checks both directions: a layout refused without need fails just as one accepted wrongly
        // does.
        QVERIFY2(problem.isEmpty() == safe,
                 qPrintable(QStringLiteral("layout %1: %2").arg(layout, problem.text())));
        const QMap<QString, QString> after = snapshot(top);
        // After a refusal this is empty, and the loop then compares every entry without exception.
        const QString real = safe ? QFileInfo(record).canonicalFilePath() : QString();
        for (auto it = after.cbegin(); it != after.cend(); ++it) {
            if (real.isEmpty() || !real.startsWith(it.key()))
                QVERIFY2(it.value() == before.value(it.key()),
                         qPrintable(QStringLiteral("layout %1 changed %2").arg(layout, it.key())));
        }
        // Counted so that the last check can tell whether the draws really gave both outcomes; a
        // run of nothing but refusals would otherwise pass while proving little.
        ++(safe ? written : refused);
    }
    // Both kinds came up often.
    QVERIFY2(written > 30 && refused > 30, qPrintable(QStringLiteral("%1 %2").arg(written).arg(refused)));
}

void TestRecordFile::writerThreadReportsEachLine() {
    QTemporaryDir dir;
    const RecordFile good(dir.filePath(QStringLiteral("a/uploads.jsonl")));
    // A regular file named "b" stands where the second record needs a folder, so each append to
    // that record must fail.
    QFile blocker(dir.filePath(QStringLiteral("b")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    const RecordFile bad(dir.filePath(QStringLiteral("b/corvane/uploads.jsonl")));
    QList<RecordWrite> writes;
    // Even numbers go to the good record and odd ones to the bad one, so a failure sits between
    // every two successes and must not affect them.
    for (int n = 0; n < 50; ++n)
        writes << RecordWriter::append(n % 2 ? bad : good, [line = numberedLine(0, n, 100)] { return line; });
    // The states are read only after this, since a write that is still waiting is neither Written
    // nor Failed.
    QVERIFY(RecordWriter::waitUntilWritten(5000));
    for (int n = 0; n < writes.size(); ++n) {
        QCOMPARE(writes[n].state(), n % 2 ? RecordWrite::State::Failed : RecordWrite::State::Written);
        QCOMPARE(writes[n].problem().isEmpty(), n % 2 == 0);
    }
    QString problem;
    const QList<QJsonObject> lines = RecordCheck::lines(good.path(), &problem);
    QVERIFY(problem.isEmpty());
    QCOMPARE(lines.size(), 25);
    // The good record got 0, 2, 4 and so on, in the order they were handed over: its fourth line,
    // at index 3, must be number 6.
    for (int i = 0; i < lines.size(); ++i)
        QCOMPARE(lines[i].value(QStringLiteral("n")).toInt(), 2 * i);
}

// A reply may hold any byte: none reaches the line raw, and the line reads back the same.
void TestRecordFile::lineEscapesControlsAndReadsBack() {
    RecordEntry entry;
    entry.started = QDateTime(QDate(2024, 5, 2), QTime(9, 14, 3, 120), Qt::UTC);
    // 17.94 seconds after 09:14:03.120 is 09:14:21.060; both the end time and the "seconds" value
    // are looked for in the line below.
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
    // fromLatin1() turns each byte into the character of the same number, so this holds C0
    // controls, DEL, the C1 character 0x9B and an é. The literal is split because a hex escape
    // takes in every hex digit that follows: "\x9b5" would be read as one escape.
    entry.reply = QString::fromLatin1("E\x01\x1b[2J\x7f\x9b"
                                      "5m\xe9");

    const QByteArray line = entry.toJsonLine();
    QVERIFY(line.endsWith("}\n"));
    QCOMPARE(line.count('\n'), 1);
    // Stops before the final newline, the one control byte allowed, which also keeps line[i + 1]
    // within the line.
    for (qsizetype i = 0; i + 1 < line.size(); ++i) {
        const uchar c = uchar(line[i]);
        QVERIFY2(c >= 0x20 && c != 0x7F, qPrintable(QStringLiteral("byte %1 at %2").arg(c).arg(i)));
        // In UTF-8 the C1 characters U+0080 to U+009F are 0xC2 followed by 0x80 to 0x9F, so a raw
        // U+009B would be C2 9B. From 0xA0 on the pair is an ordinary character.
        if (c == 0xC2)
            QVERIFY2(uchar(line[i + 1]) >= 0xA0, qPrintable(QStringLiteral("a C1 character at %1").arg(i)));
    }
    QVERIFY2(
        line.startsWith("{\"started\":\"2024-05-02T09:14:03.120Z\",\"ended\":\"2024-05-02T09:14:21.060Z\","
                        "\"seconds\":17.94,\"user\":\"anna\""),
        line.constData());
    // The entry sets no failure, and the line says so with null instead of leaving the keys out.
    QVERIFY2(
        line.contains("\"why\":\"rejected\",\"failure_number\":null,\"failure\":null,\"reply\":\"E\\u0001"),
        line.constData());

    // Parsed without its newline. The file name with its umlaut and quotes and the reply with its
    // controls must come back exactly as they went in.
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
    // This row has a time but no outcome and the "no time" row the reverse, so the two together
    // show that either one missing is enough to refuse the line.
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
    // Needed before the tests run, as applicationFilePath(), which finds the program to start as a
    // child, depends on it.
    QCoreApplication app(argc, argv);
    // Must come before the tests: a child that went on to qExec() would run the whole suite again
    // and start children of its own.
    if (qEnvironmentVariableIsSet(WriterVariable))
        return runWriter(qEnvironmentVariable(WriterVariable));
    TestRecordFile test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_recordfile.moc"
