/*
 * Runs preflight() on files that are sound, damaged or impossible to send, and checks its report.
 * A table row gives either bytes to write or the path of something else to meet; the test turns it
 * into a path, runs the check once and compares the failure number, the line count and the Intel
 * HEX problem. After a failure no file comes back, while a file with a HEX problem is still
 * returned. A returned file is then compared line by line with what LineReader reads. The rows
 * share one temporary folder, where initTestCase() must first create the FIFO.
 */
#include "hexgen.h"
#include "preflight.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>

class TestPreflight : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void findsWhatTheUploadWouldMeet_data();
    void findsWhatTheUploadWouldMeet();

private:
    QTemporaryDir m_dir;
};

void TestPreflight::initTestCase() {
    QVERIFY(m_dir.isValid());
    // Nothing writes to this FIFO, so an ordinary blocking open for reading would wait for a
    // writer without end.
    QVERIFY(::mkfifo(QFile::encodeName(m_dir.filePath(QStringLiteral("pipe.hex"))).constData(), 0600) == 0);
}

void TestPreflight::findsWhatTheUploadWouldMeet_data() {
    QTest::addColumn<QByteArray>("content"); // written to "file.hex"
    QTest::addColumn<QString>("path");       // when no content is written
    QTest::addColumn<int>("failure");        // number, 0 for none
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("problemLine");
    QTest::addColumn<QString>("problem");

    const QByteArray sound = HexGen::file(3);
    QByteArray corrupted = sound;
    corrupted[corrupted.indexOf("\r\n:", corrupted.indexOf("\r\n:") + 1) - 1] = 'X'; // line 2's last digit
    const QString none;
    QTest::newRow("sound, CR LF") << sound << none << 0 << 4 << 0 << QString();
    QTest::newRow("sound, LF") << HexGen::file(3, 16, "\n") << none << 0 << 4 << 0 << QString();
    QTest::newRow("sound, CR, no line end at the end")
        << HexGen::file(3, 16, "\r").chopped(1) << none << 0 << 4 << 0 << QString();
    // Five line ends are counted: CR LF after the first text, CR LF and a lone CR for two empty
    // lines, CR after ":B", and CR LF for a last empty line.
    QTest::newRow("empty lines and Latin-1 bytes kept as they are")
        << QByteArray(":\xA9\xFF\x80\r\n\r\n\r:B\r\r\n") << none << 0 << 5 << 1
        << "the character 0xA9 at position 2 is not a hex digit";
    // 32,766 data records and the end-of-file record make 32,767 lines; one more CR LF, as in a
    // row below, gives failure 6.
    QTest::newRow("most lines") << HexGen::file(32766, 1) << none << 0 << 32767 << 0 << QString();
    // Sent as they stand: the instrument gets the blanks and the mark with the records.
    QTest::newRow("blanks after the records, a DOS end-of-file mark at the end")
        << QByteArray(sound).replace("\r\n", " \t\r\n").append('\x1a') << none << 0 << 5 << 0 << QString();
    QTest::newRow("corrupted digit") << corrupted << none << 0 << 4 << 2
                                     << "\"X\" at position 43 is not a hex digit";
    QTest::newRow("end-of-file record missing")
        << HexGen::file(3).replace(HexGen::endOfFileRecord() + "\r\n", "") << none << 0 << 3 << 4
        << "the end-of-file record (:00000001FF) is missing";

    // What the passes would fail with comes before any Intel HEX problem.
    QTest::newRow("empty") << QByteArray() << none << 62 << 0 << 0 << QString();
    QTest::newRow("one line too many")
        << (HexGen::file(32766, 1) + "\r\n") << none << 6 << 0 << 0 << QString();
    QTest::newRow("a line of 32,767 characters")
        << (sound + QByteArray(32767, 'F') + "\r\n") << none << 6 << 0 << 0 << QString();
    QTest::newRow("a line of 32,768 characters")
        << (sound + QByteArray(32768, 'F')) << none << 6 << 0 << 0 << QString();
    QTest::newRow("missing") << QByteArray() << m_dir.filePath(QStringLiteral("missing.hex")) << 53 << 0 << 0
                             << QString();
    QTest::newRow("folder") << QByteArray() << m_dir.path() << 75 << 0 << 0 << QString();
    QTest::newRow("FIFO") << QByteArray() << m_dir.filePath(QStringLiteral("pipe.hex")) << 75 << 0 << 0
                          << QString();
    QTest::newRow("larger than 64 MB")
        << QByteArray() << QStringLiteral("%sparse") << int(Preflight::FileTooLarge) << 0 << 0 << QString();
}

void TestPreflight::findsWhatTheUploadWouldMeet() {
    QFETCH(QByteArray, content);
    QFETCH(QString, path);
    QFETCH(int, failure);
    QFETCH(int, lines);
    QFETCH(int, problemLine);
    QFETCH(QString, problem);

    if (path.isEmpty()) {
        path = m_dir.filePath(QStringLiteral("file.hex"));
        // The QFile closes at the end of this block, so the bytes are on disk before preflight()
        // opens the path. Truncate drops what a longer row left behind.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(content), content.size());
    } else if (path == QLatin1String("%sparse")) {
        // The size is there, the bytes are not.
        path = m_dir.filePath(QStringLiteral("huge.hex"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(file.resize(HexFile::MaxSize + 1));
    }
    QElapsedTimer clock;
    clock.start();
    const PreflightResult result = preflight(path);
    QVERIFY(clock.elapsed() < 5000);
    QCOMPARE(result.failure ? result.failure->number() : 0, failure);
    if (result.failure) {
        QVERIFY(!result.failure->description().isEmpty());
        if (failure == 6)
            QCOMPARE(result.failure->description(), QStringLiteral("Overflow"));
        if (failure == Preflight::FileTooLarge)
            QVERIFY2(result.failure->description().contains(QLatin1String("too large")),
                     qPrintable(result.failure->description()));
    }
    QCOMPARE(int(result.lines), lines);
    QCOMPARE(result.problemLine, problemLine);
    QCOMPARE(result.problem, problem);
    QCOMPARE(result.ok(), failure == 0 && problemLine == 0);
    // The file comes back even with a HEX problem; ok() is stricter and wants neither.
    QCOMPARE(bool(result.file), failure == 0);
    if (!result.file)
        return;

    // What the upload will send: the file as read, split as the line reader splits it.
    const HexFile &file = *result.file;
    QCOMPARE(file.path, path);
    QCOMPARE(file.title, QStringLiteral("file.hex"));
    QCOMPARE(file.size, content.size());
    QCOMPARE(file.sha256, QCryptographicHash::hash(content, QCryptographicHash::Sha256));
    QCOMPARE(file.problemLine, problemLine);
    QCOMPARE(file.lines(), lines);
    LineReader reader;
    reader.open(path);
    qint64 characters = 0;
    for (int n = 1; n <= file.lines(); ++n) {
        const QByteArray line = reader.readLatin1Line();
        QCOMPARE(file.line(n).toByteArray(), line);
        characters += line.size();
        QCOMPARE(file.charactersBefore(n), characters);
    }
    QVERIFY(reader.atEnd());
    QCOMPARE(file.characters(), characters);
    // Lines are numbered from 1, and a number just outside the range gives an empty line.
    QVERIFY(file.line(0).isEmpty());
    QVERIFY(file.line(file.lines() + 1).isEmpty());
}

QTEST_GUILESS_MAIN(TestPreflight)
#include "tst_preflight.moc"
