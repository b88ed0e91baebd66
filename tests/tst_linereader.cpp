#include "failure.h"
#include "linereader.h"

#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

namespace {
constexpr qsizetype Chunk = 64 * 1024;
} // namespace

class TestLineReader : public QObject {
    Q_OBJECT

private slots:
    void readsLinesAsTheFileHoldsThem_data();
    void readsLinesAsTheFileHoldsThem();
    void emptyFileFailsOnFirstRead();
    void retryAfterReadPastEndFailsAgain();
    void openFailures();
    void unreadableFile();

private:
    QString writeFile(const QByteArray &bytes);
    QTemporaryDir m_dir;
    int m_files = 0;
};

QString TestLineReader::writeFile(const QByteArray &bytes) {
    const QString path = m_dir.filePath(QStringLiteral("f%1.hex").arg(m_files++));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

void TestLineReader::readsLinesAsTheFileHoldsThem_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("lines");

    const QString longA(Chunk - 1, QLatin1Char('a'));
    QTest::newRow("CR LF") << QByteArray(":00\r\n:01\r\n") << QStringList{":00", ":01"};
    QTest::newRow("CR") << QByteArray(":00\r:01\r") << QStringList{":00", ":01"};
    QTest::newRow("LF only is one line") << QByteArray(":00\n:01\n") << QStringList{":00\n:01\n"};
    QTest::newRow("LF CR") << QByteArray("a\n\rb") << QStringList{"a\n", "b"};
    QTest::newRow("no final line end") << QByteArray(":00\r\n:01") << QStringList{":00", ":01"};
    QTest::newRow("two final line ends") << QByteArray(":00\r\n\r\n") << QStringList{":00", ""};
    QTest::newRow("two final CRs") << QByteArray(":00\r\r") << QStringList{":00", ""};
    QTest::newRow("lone CR at the very end") << QByteArray(":00\r") << QStringList{":00"};
    QTest::newRow("only a line end") << QByteArray("\r\n") << QStringList{""};
    QTest::newRow("CR CR LF") << QByteArray("a\r\r\nb") << QStringList{"a", "", "b"};
    QTest::newRow("empty lines between") << QByteArray("a\r\n\r\n\rb\r\n") << QStringList{"a", "", "", "b"};
    QTest::newRow("CR LF split across chunks")
        << (longA.toLatin1() + "\r\nb") << QStringList{longA, QStringLiteral("b")};
    QTest::newRow("CR at chunk end, no LF")
        << (longA.toLatin1() + "\rb") << QStringList{longA, QStringLiteral("b")};
    QTest::newRow("CR at chunk end, end of file") << (longA.toLatin1() + "\r") << QStringList{longA};
    QTest::newRow("LF first in next chunk after a line")
        << (QByteArray(Chunk - 3, 'c') + "\r\n\n\r")
        << QStringList{QString(Chunk - 3, QLatin1Char('c')), "\n"};
    QTest::newRow("line across three chunks") << (QByteArray(3 * Chunk + 5, 'd') + "\r\ne")
                                              << QStringList{QString(3 * Chunk + 5, QLatin1Char('d')), "e"};
    QTest::newRow("32,767 characters")
        << (QByteArray(32767, 'x') + "\r\n") << QStringList{QString(32767, QLatin1Char('x'))};
    QTest::newRow("32,768 characters")
        << (QByteArray(32768, 'y') + "\r\nz") << QStringList{QString(32768, QLatin1Char('y')), "z"};

    QByteArray high;
    QString highText;
    for (int b = 0x80; b <= 0xFF; ++b) {
        high.append(char(b));
        highText.append(QChar(b));
    }
    QTest::newRow("bytes 0x80-0xFF as Latin-1") << (high + "\r\n\x01\t") << QStringList{highText, "\x01\t"};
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
    do {
        got.append(reader.readLine());
    } while (!reader.atEnd() && got.size() <= lines.size());
    QCOMPARE(got.size(), lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i)
        QVERIFY2(got[i] == lines[i], qPrintable(QStringLiteral("line %1 differs (length %2, expected %3)")
                                                    .arg(i + 1)
                                                    .arg(got[i].size())
                                                    .arg(lines[i].size())));
    try {
        reader.readLine();
        QFAIL("read past the end succeeded");
    } catch (const Failure &f) {
        QCOMPARE(f.number(), 62);
    }
    reader.close();
    QVERIFY(!reader.isOpen());
}

void TestLineReader::emptyFileFailsOnFirstRead() {
    LineReader reader;
    reader.open(writeFile({}));
    QVERIFY(reader.atEnd());
    try {
        reader.readLine();
        QFAIL("reading an empty file succeeded");
    } catch (const Failure &f) {
        QCOMPARE(f.number(), 62);
        QVERIFY(!f.description().isEmpty());
    }
}

void TestLineReader::retryAfterReadPastEndFailsAgain() {
    // Retry repeats the read from where the file stands: still nothing left.
    LineReader reader;
    const QString path = writeFile("a\r\n");
    reader.open(path);
    QCOMPARE(reader.readLine(), QStringLiteral("a"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            reader.readLine();
            QFAIL("read past the end succeeded");
        } catch (const Failure &f) {
            QCOMPARE(f.number(), 62);
        }
    }
    // Opening again starts from the top.
    reader.open(path);
    QCOMPARE(reader.readLine(), QStringLiteral("a"));
}

void TestLineReader::openFailures() {
    LineReader reader;
    const auto openFails = [&reader](const QString &path) {
        try {
            reader.open(path);
        } catch (const Failure &f) {
            return f;
        }
        return Failure(0, QString());
    };
    const Failure missing = openFails(m_dir.filePath(QStringLiteral("missing.hex")));
    QCOMPARE(missing.number(), 53);
    QVERIFY(!missing.description().isEmpty());
    QVERIFY(!reader.isOpen());

    const Failure folder = openFails(m_dir.path());
    QCOMPARE(folder.number(), 75);
    QVERIFY(!folder.description().isEmpty());
    QVERIFY(!reader.isOpen());

    // A file that comes back after a failed open reads normally.
    const QString path = m_dir.filePath(QStringLiteral("late.hex"));
    QCOMPARE(openFails(path).number(), 53);
    QFile::copy(writeFile(":00\r\n"), path);
    reader.open(path);
    QCOMPARE(reader.readLine(), QStringLiteral(":00"));
    QVERIFY(reader.atEnd());
}

void TestLineReader::unreadableFile() {
    if (::geteuid() == 0)
        QSKIP("root reads every file");
    const QString path = writeFile(":00\r\n");
    QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
    LineReader reader;
    try {
        reader.open(path);
        QFAIL("opening an unreadable file succeeded");
    } catch (const Failure &f) {
        QCOMPARE(f.number(), 70);
    }
}

QTEST_GUILESS_MAIN(TestLineReader)
#include "tst_linereader.moc"
