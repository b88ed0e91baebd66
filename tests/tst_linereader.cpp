/*
 * Runs LineReader on real files in a temporary folder: how it splits bytes into lines, how it
 * fails, and which names it opens. failureOf turns a failing call into a Failure whose number is
 * compared: 62 past the end, 6 for a line too long, 53 for nothing found, 70 for no permission, 75
 * for other things that cannot be opened as a file. Cases that need an ordinary user or another
 * language run in a forked child, which sends its result back through a pipe. The shared folders
 * are set up in initTestCase, before the other tests.
 */
#include "failure.h"
#include "filenames.h"
#include "linechecks.h"
#include "linereader.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr qsizetype Chunk = LineReader::ChunkSize;
constexpr qsizetype Longest = LineReader::LongestLine;

// Short CR LF lines that fill exactly `bytes` bytes, so that what follows starts at that offset.
QByteArray fillerOf(qsizetype bytes, QStringList &lines) {
    QByteArray out;
    while (bytes > 0) {
        // A line of 1000 characters is taken while more than 1004 bytes are left, so at least 3
        // remain for the next one; the last line takes all the rest. For example, 1005 bytes
        // become 1000 + 2 and then 1 + 2.
        const qsizetype length = bytes > 1002 + 2 ? 1000 : bytes - 2;
        if (length < 0) { // one byte left: a CR, an empty line
            out += '\r';
            lines << QString();
            break;
        }
        out += QByteArray(length, 'f') + "\r\n";
        lines << QString(length, QLatin1Char('f'));
        bytes -= length + 2;
    }
    return out;
}

// Bytes this process has read from files so far.
qint64 bytesRead() {
    // rchar is the total that read calls have returned to this process since it started, so
    // callers subtract two readings. -1 means that the system offers no such figure.
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

// Runs `work` in a child process and returns what it produced, so a test may drop privileges or change
// its language without touching this process. Empty when the child hung (it is then killed).
QByteArray inChild(const std::function<QByteArray()> &work, int timeoutMs = 10000) {
    // fds[0] is the reading end, fds[1] the writing end. Each process closes the one it does not
    // use; if the parent kept its writing end, read would never report the end of the data.
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const QByteArray out = work();
        // _exit ends the child right here: it must not return into the test run, nor run the exit
        // handlers it inherited from the parent.
        [[maybe_unused]] const ssize_t written = ::write(fds[1], out.constData(), size_t(out.size()));
        ::_exit(0);
    }
    ::close(fds[1]);
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        const int left = int(timeoutMs - clock.elapsed());
        if (left <= 0 || ::poll(&p, 1, left) <= 0) {
            ::kill(child, SIGKILL);
            // Part of an answer must not pass for a whole one, as callers take an empty result for
            // a hang.
            out.clear();
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, n);
    }
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return out;
}

// Root reads every file: a permission failure needs an ordinary user.
bool becomeNobody() {
    if (::geteuid() != 0)
        return true;
    // The order matters: groups and group id can be changed only while the process is still root,
    // so the user id goes last. There is no way back, so call this only in a child.
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

} // namespace

class TestLineReader : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void readsLinesAsTheFileHoldsThem_data();
    void readsLinesAsTheFileHoldsThem();
    void emptyFileFailsOnFirstRead();
    void retryAfterReadPastEndFailsAgain();
    void tooLongLineFailsWithoutReadingOn_data();
    void tooLongLineFailsWithoutReadingOn();
    void openFailures_data();
    void openFailures();
    void fileThatComesBackOpens();
    void fileNamesAreBytes_data();
    void fileNamesAreBytes();

private:
    QString writeFile(const QByteArray &bytes);
    QTemporaryDir m_dir;
    QTemporaryDir m_locales;
    // Set once localedef has really made the locale in m_locales; without it the German rows are
    // skipped.
    bool m_german = false;
    // Counts the files written, so that no call of writeFile overwrites the file of another.
    int m_files = 0;
};

void TestLineReader::initTestCase() {
    // Qt creates the folder for its owner alone. The permissions below are Qt flags, one hex digit
    // each for owner, user, group and others, so 0x7755 equals mode 0755.
    QVERIFY(m_dir.isValid());
    // An ordinary user must reach the files inside.
    QVERIFY(QFile::setPermissions(m_dir.path(), QFileDevice::Permissions(0x7755)));
    // Error texts come translated; a German locale shows whether anything depends on them.
    const QString localedef = QStandardPaths::findExecutable(QStringLiteral("localedef"));
    if (!localedef.isEmpty()) {
        QProcess::execute(localedef,
                          {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                           QStringLiteral("UTF-8"), m_locales.filePath(QStringLiteral("de_DE.UTF-8"))});
        m_german = QFileInfo(m_locales.filePath(QStringLiteral("de_DE.UTF-8"))).isDir();
    }
}

QString TestLineReader::writeFile(const QByteArray &bytes) {
    const QString path = m_dir.filePath(QStringLiteral("f%1.hex").arg(m_files++));
    QFile file(path);
    // QVERIFY can only be used in a function that returns nothing, so a failure ends the whole run
    // here.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

void TestLineReader::readsLinesAsTheFileHoldsThem_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("CR LF") << QByteArray(":00\r\n:01\r\n") << QStringList{":00", ":01"};
    QTest::newRow("CR") << QByteArray(":00\r:01\r") << QStringList{":00", ":01"};
    QTest::newRow("LF") << QByteArray(":00\n:01\n") << QStringList{":00", ":01"};
    QTest::newRow("all three in one file") << QByteArray("a\r\nb\nc\rd") << QStringList{"a", "b", "c", "d"};
    // Only CR directly followed by LF is one line end; the other way round, each ends a line.
    QTest::newRow("LF CR is two line ends") << QByteArray("a\n\rb") << QStringList{"a", "", "b"};
    QTest::newRow("CR CR LF") << QByteArray("a\r\r\nb") << QStringList{"a", "", "b"};
    QTest::newRow("LF LF") << QByteArray("a\n\nb") << QStringList{"a", "", "b"};
    QTest::newRow("no final line end") << QByteArray(":00\r\n:01") << QStringList{":00", ":01"};
    // A line end closes a line and does not open another: the second one here closes an empty
    // line, and nothing follows.
    QTest::newRow("two final line ends") << QByteArray(":00\r\n\r\n") << QStringList{":00", ""};
    QTest::newRow("two final CRs") << QByteArray(":00\r\r") << QStringList{":00", ""};
    QTest::newRow("two final LFs") << QByteArray(":00\n\n") << QStringList{":00", ""};
    QTest::newRow("lone CR at the very end") << QByteArray(":00\r") << QStringList{":00"};
    QTest::newRow("only a line end") << QByteArray("\r\n") << QStringList{""};
    QTest::newRow("only an LF") << QByteArray("\n") << QStringList{""};
    QTest::newRow("empty lines between") << QByteArray("a\r\n\r\n\rb\r\n") << QStringList{"a", "", "", "b"};

    // Line ends where one chunk of the file ends and the next begins: the tail starts tailOffset bytes
    // before the chunk's end.
    const auto atChunkEnd = [](const char *name, const QByteArray &tail, const QStringList &tailLines,
                               qsizetype tailOffset = 2) {
        QStringList lines;
        // The head fills the file up to tailOffset bytes before the chunk's end. With 2 and the
        // tail "x", CR, LF, the "x" and the CR are the last two bytes of the first chunk and the
        // LF is the first of the second.
        const QByteArray head = fillerOf(Chunk - tailOffset, lines);
        QTest::newRow(name) << head + tail << lines + tailLines;
    };
    atChunkEnd("CR LF split across chunks", "x\r\nb", {"x", "b"});
    // Whether the CR stands alone shows only in the next chunk; the "b" read for that must not get
    // lost.
    atChunkEnd("CR at chunk end, no LF", "x\rb", {"x", "b"});
    atChunkEnd("CR at chunk end, end of file", "x\r", {"x"});
    atChunkEnd("LF at chunk end, CR after it", "x\n\rb", {"x", "", "b"});
    atChunkEnd("line across the chunk end", QByteArray(3000, 'x') + "\r\n", {QString(3000, QLatin1Char('x'))},
               1500);
    atChunkEnd("longest line across the chunk end", QByteArray(Longest, 'x') + "\r\ny",
               {QString(Longest, QLatin1Char('x')), "y"}, 100);
    // The limit is inclusive and leaves out the line end; one character more is tested as a
    // failure further down.
    QTest::newRow("longest line") << (QByteArray(Longest, 'x') + "\r\n")
                                  << QStringList{QString(Longest, QLatin1Char('x'))};
    QTest::newRow("longest line, no line end")
        << QByteArray(Longest, 'x') << QStringList{QString(Longest, QLatin1Char('x'))};

    QByteArray high;
    QString highText;
    // Each byte becomes the character with the same code, so 0xE9 is U+00E9; nothing is decoded as
    // UTF-8.
    for (int b = 0x80; b <= 0xFF; ++b) {
        high.append(char(b));
        highText.append(QChar(b));
    }
    QTest::newRow("bytes 0x80-0xFF as Latin-1") << (high + "\r\n\x01\t") << QStringList{highText, "\x01\t"};
    // The lengths are given because a plain string literal would be cut at the NUL.
    QTest::newRow("NUL bytes kept") << QByteArray("a\0b\r", 4) << QStringList{QString::fromLatin1("a\0b", 3)};
}

void TestLineReader::readsLinesAsTheFileHoldsThem() {
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, lines);

    LineReader reader;
    reader.open(writeFile(bytes));
    QVERIFY(reader.isOpen());
    // The passes read first and test for the end after each line.
    QStringList got;
    // A reader that never reports the end is stopped after one line more than expected, and the
    // size check below then fails.
    do {
        got.append(reader.readLine());
    } while (!reader.atEnd() && got.size() <= lines.size());
    QCOMPARE(got.size(), lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i)
        QVERIFY2(got[i] == lines[i], qPrintable(QStringLiteral("line %1 differs (length %2, expected %3)")
                                                    .arg(i + 1)
                                                    .arg(got[i].size())
                                                    .arg(lines[i].size())));
    const std::optional<Failure> past = failureOf([&] { reader.readLine(); });
    QVERIFY(past);
    QCOMPARE(past->number(), 62);
    reader.close();
    QVERIFY(!reader.isOpen());
}

void TestLineReader::emptyFileFailsOnFirstRead() {
    LineReader reader;
    reader.open(writeFile({}));
    QVERIFY(reader.atEnd());
    const std::optional<Failure> failure = failureOf([&] { reader.readLine(); });
    QVERIFY(failure);
    QCOMPARE(failure->number(), 62);
    QVERIFY(!failure->description().isEmpty());
}

void TestLineReader::retryAfterReadPastEndFailsAgain() {
    // Retry repeats the read from where the file stands: still nothing left.
    LineReader reader;
    const QString path = writeFile("a\r\n");
    reader.open(path);
    QCOMPARE(reader.readLine(), QStringLiteral("a"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::optional<Failure> failure = failureOf([&] { reader.readLine(); });
        QVERIFY(failure);
        QCOMPARE(failure->number(), 62);
    }
    // Opening again starts from the top.
    reader.open(path);
    QCOMPARE(reader.readLine(), QStringLiteral("a"));
}

void TestLineReader::tooLongLineFailsWithoutReadingOn_data() {
    QTest::addColumn<QByteArray>("before"); // lines that read normally
    QTest::addColumn<qint64>("longLine");   // characters of the line that fails, none of them a line end
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("one more than the longest")
        << QByteArray() << qint64(Longest + 1) << QByteArray("\r\n:00");
    QTest::newRow("one more, at the end of the file") << QByteArray() << qint64(Longest + 1) << QByteArray();
    QTest::newRow("after the longest line")
        << (QByteArray(Longest, 'x') + "\n") << qint64(Longest + 1) << QByteArray("\r\n");
    // A sparse file: its zeros are never read.
    QTest::newRow("300 MB without a line end")
        << QByteArray(":00\r\n") << qint64(300) * 1024 * 1024 << QByteArray();
}

void TestLineReader::tooLongLineFailsWithoutReadingOn() {
    QFETCH(QByteArray, before);
    QFETCH(qint64, longLine);
    QFETCH(QByteArray, after);

    const QString path = writeFile(before);
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        if (longLine < 1024 * 1024) {
            file.write(QByteArray(longLine, 'F'));
        } else {
            // resize lengthens the file without writing; the gap reads as zero bytes, which are
            // not line ends. The seek puts `after` behind them.
            QVERIFY(file.resize(before.size() + longLine));
            QVERIFY(file.seek(before.size() + longLine));
        }
        file.write(after);
    }

    LineReader reader;
    reader.open(path);
    // `before` holds at most one line; its size less the line end is the text, so ":00" with CR LF
    // gives 5 - 2 = 3.
    if (!before.isEmpty())
        QCOMPARE(reader.readLine().size(), before.size() - (before.endsWith("\r\n") ? 2 : 1));
    const qint64 readBefore = bytesRead();
    QElapsedTimer clock;
    clock.start();
    // Retry reads again from where the file stands: the same line, the same failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::optional<Failure> failure = failureOf([&] { reader.readLine(); });
        QVERIFY(failure);
        QCOMPARE(failure->number(), 6);
        QCOMPARE(failure->description(), QStringLiteral("Overflow"));
    }
    QVERIFY(clock.elapsed() < 1000);
    if (readBefore >= 0) {
        const qint64 read = bytesRead() - readBefore;
        // Longest + 1 characters without a line end are enough to tell that the line is too long,
        // and reading in chunks may add one more chunk; two attempts may take twice that.
        QVERIFY2(read <= 2 * (Longest + 1 + Chunk), qPrintable(QString::number(read)));
    }
}

void TestLineReader::openFailures_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("description"); // a regular expression
    QTest::addColumn<bool>("german");

    const QString dir = m_dir.path();
    const QString unreadable = writeFile(":00\r\n");
    QVERIFY(QFile::setPermissions(unreadable, QFileDevice::Permissions()));
    const QString fifo = m_dir.filePath(QStringLiteral("pipe.hex"));
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0666) == 0 || errno == EEXIST);
    const QString loop = m_dir.filePath(QStringLiteral("loop.hex"));
    // The link names itself, so following it ends in the system's error for too many links.
    QFile::link(loop, loop);
    const QString toFolder = m_dir.filePath(QStringLiteral("folder.hex"));
    QFile::link(dir, toFolder);

    const QList<QPair<const char *, bool>> languages{{"", false}, {", German", true}};
    // Each case becomes two rows, the second with ", German" in its name, as both languages must
    // meet the same expected number and text.
    for (const auto &[language, german] : languages) {
        const auto row = [&](const char *name, const QString &path, int number, const QString &description) {
            QTest::addRow("%s%s", name, language) << path << number << description << german;
        };
        row("missing", m_dir.filePath(QStringLiteral("missing.hex")), 53, QStringLiteral("^File not found$"));
        row("folder missing", m_dir.filePath(QStringLiteral("none/x.hex")), 53,
            QStringLiteral("^File not found$"));
        row("unreadable", unreadable, 70, QStringLiteral("^Permission denied$"));
        row("folder", dir, 75, QStringLiteral("folder, not a file"));
        row("link to a folder", toFolder, 75, QStringLiteral("folder, not a file"));
        row("FIFO", fifo, 75, QStringLiteral("pipe, not a file"));
        row("/dev/zero", QStringLiteral("/dev/zero"), 75, QStringLiteral("device, not a file"));
        row("/dev/null", QStringLiteral("/dev/null"), 75, QStringLiteral("device, not a file"));
        // A code with no number of its own: the platform's words, whatever the language.
        row("link loop", loop, 75, QStringLiteral("^Path/File access error \\(.+\\)$"));
    }
}

// Each open runs in a child process as an ordinary user (and, for the German rows, under a German locale),
// and must fail at once: a FIFO without a writer must not block the open.
void TestLineReader::openFailures() {
    QFETCH(QString, path);
    QFETCH(int, number);
    QFETCH(QString, description);
    QFETCH(bool, german);
    if (german && !m_german)
        QSKIP("no German locale could be made here");

    const QString locales = m_locales.path();
    // The child answers with "number description" for a failure, or with words that say what went
    // wrong in the test.
    const QByteArray out = inChild([&]() -> QByteArray {
        // The locale is loaded before root is given up, as m_locales keeps the owner-only
        // permissions that initTestCase opens up just for m_dir.
        if (german) {
            ::setenv("LOCPATH", QFile::encodeName(locales).constData(), 1);
            ::setenv("LC_ALL", "de_DE.UTF-8", 1);
            ::setenv("LANGUAGE", "de", 1);
            ::setlocale(LC_ALL, "");
            // The test means something only if the platform's words are German now.
            if (QString::fromLocal8Bit(std::strerror(ENOENT)) == QLatin1String("No such file or directory"))
                return "not German";
        }
        if (!becomeNobody())
            return "cannot drop privileges";
        QElapsedTimer clock;
        clock.start();
        LineReader reader;
        const std::optional<Failure> failure = failureOf([&] { reader.open(path); });
        // An open that is merely slow is caught here; one that blocks for good is ended by inChild
        // and gives an empty answer.
        if (clock.elapsed() > 1000)
            return "slow";
        if (!failure)
            return "opened";
        return QByteArray::number(failure->number()) + ' ' + failure->description().toUtf8();
    });
    QVERIFY2(!out.isEmpty(), "the open hung");
    const qsizetype space = out.indexOf(' ');
    // "slow" and "opened" have no space and stop here. "not German" and "cannot drop privileges"
    // go on, but their first word turns into 0, which no row expects.
    QVERIFY2(space > 0, out.constData());
    QCOMPARE(out.left(space).toInt(), number);
    const QString said = QString::fromUtf8(out.mid(space + 1));
    QVERIFY2(QRegularExpression(description).match(said).hasMatch(), qPrintable(said));
}

void TestLineReader::fileThatComesBackOpens() {
    LineReader reader;
    const QString path = m_dir.filePath(QStringLiteral("late.hex"));
    const std::optional<Failure> missing = failureOf([&] { reader.open(path); });
    QVERIFY(missing);
    QCOMPARE(missing->number(), 53);
    // A failed open leaves the reader closed and usable: the same object opens the same path once
    // the file is there.
    QVERIFY(!reader.isOpen());
    QVERIFY(QFile::copy(writeFile(":00\r\n"), path));
    reader.open(path);
    QCOMPARE(reader.readLine(), QStringLiteral(":00"));
    QVERIFY(reader.atEnd());
    // A link to a regular file is that file.
    const QString link = m_dir.filePath(QStringLiteral("link.hex"));
    QVERIFY(QFile::link(path, link));
    reader.open(link);
    QCOMPARE(reader.readLine(), QStringLiteral(":00"));
}

// A name that is not UTF-8 opens by its bytes; a valid one reads as its characters.
void TestLineReader::fileNamesAreBytes_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("text"); // what the name reads as

    QTest::newRow("ASCII") << QByteArray("firmware.hex") << QStringLiteral("firmware.hex");
    QTest::newRow("UTF-8") << QByteArray("r\xc3\xa9glage.hex") << QStringLiteral("r\u00e9glage.hex");
    // A byte that is not part of valid UTF-8 becomes U+DC00 plus the byte: E9 gives U+DCE9. Valid
    // UTF-8 never yields such a lone surrogate, so encode can tell it apart and restore the byte.
    QTest::newRow("Latin-1") << QByteArray("r\xe9glage.hex")
                             << QStringLiteral("r") + QChar(0xDCE9) + QStringLiteral("glage.hex");
    QTest::newRow("a UTF-8 character cut short")
        << QByteArray("a\xe2\x82.hex")
        << QStringLiteral("a") + QChar(0xDCE2) + QChar(0xDC82) + QStringLiteral(".hex");
    // C0 AF would be "/" to a lenient decoder; both bytes must stay separate, or the name would
    // turn into a path with a folder.
    QTest::newRow("an overlong slash")
        << QByteArray("a\xc0\xaf.hex")
        << QStringLiteral("a") + QChar(0xDCC0) + QChar(0xDCAF) + QStringLiteral(".hex");
    QTest::newRow("a character outside the BMP")
        << QByteArray("\xf0\x9f\x94\xa7.hex") << QString::fromUtf8("\xf0\x9f\x94\xa7.hex");
}

void TestLineReader::fileNamesAreBytes() {
    QFETCH(QByteArray, name);
    QFETCH(QString, text);

    QCOMPARE(FileNames::decode(name), text);
    QCOMPARE(FileNames::encode(text), name);
    const QByteArray path = QFile::encodeName(m_dir.path()) + '/' + name;
    // The file is made from the raw bytes with the system call, so that the name on disk does not
    // depend on the conversion under test.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, ":00000001FF\r\n", 13), ssize_t(13));
    ::close(fd);
    LineReader reader;
    reader.open(FileNames::decode(path));
    QCOMPARE(reader.readLine(), QStringLiteral(":00000001FF"));
}

QTEST_GUILESS_MAIN(TestLineReader)
#include "tst_linereader.moc"
