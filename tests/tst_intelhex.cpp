#include "hexgen.h"
#include "intelhex.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

// The lines of HexGen's file with `records` data records, the end-of-file record last.
QStringList soundLines(int records = 3) {
    // SkipEmptyParts drops the empty string that a final CR LF leaves, so each entry is a record:
    // with 3 data records, entries 0 to 2 are data and entry 3 is the end.
    return QString::fromLatin1(HexGen::file(records)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
}

const QString eof = QStringLiteral(":00000001FF");
// The bytes before the checksum add up to E2 (03+00+30+00+02+33+7A), and 100 - E2 = 1E in hex. The
// string is 17 characters long, which the positions expected below build on.
const QString known = QStringLiteral(":0300300002337A1E"); // three data bytes, checksum 1E

} // namespace

class TestIntelHex : public QObject {
    Q_OBJECT

private slots:
    void firstProblem_data();
    void firstProblem();
    void laterLinesDoNotChangeTheFirstProblem();
    void generatedFilesKeepTheirVerdict();
};

void TestIntelHex::firstProblem_data() {
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("problem");

    const QStringList sound = soundLines();
    QTest::newRow("sound") << sound << 0 << QString();
    QTest::newRow("empty lines between and after the records")
        << QStringList{"", sound[0], "", sound[1], sound[2], sound[3], "", ""} << 0 << QString();
    QTest::newRow("lower-case digits") << QStringList{known.toLower(), eof} << 0 << QString();
    QTest::newRow("every record type at its size") << QStringList{":020000021000EC",
                                                                  ":0400000300003800C1",
                                                                  ":020000040800F2",
                                                                  ":0400000508000130BE",
                                                                  known,
                                                                  eof}
                                                   << 0 << QString();
    // What follows a record on its line goes out with it, as blanks between records would.
    QTest::newRow("blanks and tabs after the records")
        << QStringList{known + " ", sound[0] + "\t", sound[1] + " \t  ", eof + "   "} << 0 << QString();
    QTest::newRow("a line of blanks only") << QStringList{known, " \t ", eof} << 0 << QString();
    // DOS tools end a file with Ctrl-Z.
    QTest::newRow("DOS end-of-file mark on its own line")
        << QStringList{known, eof, QStringLiteral("\x1a")} << 0 << QString();
    QTest::newRow("DOS end-of-file mark after the last record")
        << QStringList{known, eof + QStringLiteral("\x1a")} << 0 << QString();
    QTest::newRow("DOS end-of-file mark, empty lines after")
        << QStringList{known, eof, QStringLiteral("\x1a"), "", ""} << 0 << QString();

    QTest::newRow("checksum changed")
        << QStringList{known, ":0300300002337A1F", eof} << 2 << "the checksum is 1F, it should be 1E";
    // 7A became 7B, so the sum is E3 and the fitting checksum 1D, while the line still holds 1E.
    QTest::newRow("data digit changed")
        << QStringList{":0300300002337B1E", eof} << 1 << "the checksum is 1E, it should be 1D";
    QTest::newRow("no start code") << QStringList{known, known.mid(1), eof} << 2
                                   << "it does not start with \":\"";
    QTest::newRow("blanks before the start code")
        << QStringList{"  " + known, eof} << 1 << "it does not start with \":\"";
    // Positions count from 1 with the ":" as the first character, so the G at index 12 of the
    // string is at position 13.
    QTest::newRow("a letter that is no hex digit")
        << QStringList{":03003000023G7A1E", eof} << 1 << "\"G\" at position 13 is not a hex digit";
    QTest::newRow("a blank inside") << QStringList{known.left(9) + " " + known.mid(9), eof} << 1
                                    << "a blank at position 10 is not a hex digit";
    QTest::newRow("a blank before the checksum") << QStringList{known.chopped(2) + " " + known.right(2), eof}
                                                 << 1 << "a blank at position 16 is not a hex digit";
    QTest::newRow("a tab inside") << QStringList{":03003000\t02337A1E", eof} << 1
                                  << "the character 0x09 at position 10 is not a hex digit";
    QTest::newRow("a second start code")
        << QStringList{known + eof} << 1 << "\":\" at position 18 is not a hex digit";
    QTest::newRow("odd number of digits")
        << QStringList{known.chopped(1), eof} << 1 << "it holds an odd number of hex digits (15)";
    QTest::newRow("too short") << QStringList{":00000001", eof} << 1
                               << "it is too short for a record (8 hex digits, at least 10 are needed)";
    QTest::newRow("start code alone")
        << QStringList{":", eof} << 1
        << "it is too short for a record (0 hex digits, at least 10 are needed)";
    // The checksum fits the changed count (sum E3, checksum 1D), so the count is the only thing
    // wrong. The rows below for count, type and size are built the same way.
    QTest::newRow("byte count above what the line holds")
        << QStringList{":0400300002337A1D", eof} << 1 << "the byte count says 4 data bytes, the line holds 3";
    QTest::newRow("byte count below what the line holds")
        << QStringList{":0100300002337A20", eof} << 1 << "the byte count says 1 data byte, the line holds 3";
    QTest::newRow("unknown record type") << QStringList{known, ":00000006FA", eof} << 2
                                         << "the record type is 06, the known types are 00 to 05";
    QTest::newRow("end-of-file record with data")
        << QStringList{known, ":01000001AA54"} << 2
        << "a record of type 01 holds 0 data bytes, this one holds 1";
    QTest::newRow("extended linear address of three bytes")
        << QStringList{":03000004080000F1", known, eof} << 1
        << "a record of type 04 holds 2 data bytes, this one holds 3";

    QTest::newRow("end-of-file record missing")
        << sound.mid(0, 3) << 4 << "the end-of-file record (:00000001FF) is missing";
    QTest::newRow("end-of-file record missing, empty lines after")
        << QStringList{sound[0], sound[1], "", ""} << 3 << "the end-of-file record (:00000001FF) is missing";
    QTest::newRow("no record at all")
        << QStringList{""} << 1 << "the end-of-file record (:00000001FF) is missing";
    QTest::newRow("a record after the end")
        << QStringList{known, eof, "", known} << 4 << "there is more after the end-of-file record of line 2";
    QTest::newRow("a second end-of-file record")
        << QStringList{eof, eof} << 2 << "there is more after the end-of-file record of line 1";
    // The mark's own line is reported, though only a later line that is not empty shows that the
    // mark came too early.
    QTest::newRow("DOS end-of-file mark before the end-of-file record")
        << QStringList{known, QStringLiteral("\x1a"), "", eof} << 2
        << "the end-of-file mark (the character 0x1A) is not at the end of the file: line 4 follows it";
    QTest::newRow("DOS end-of-file mark inside a record")
        << QStringList{known.left(5) + QStringLiteral("\x1a") + known.mid(5), eof} << 1
        << "the character 0x1A at position 6 is not a hex digit";
    // One mark behind the record is accepted. With two, the first is the wrong character: the
    // record has 11 characters, so the mark is at 12.
    QTest::newRow("two DOS end-of-file marks") << QStringList{known, eof + QStringLiteral("\x1a\x1a")} << 2
                                               << "the character 0x1A at position 12 is not a hex digit";
    QTest::newRow("only the first problem")
        << QStringList{known, "x", ":0300300002337A1F"} << 2 << "it does not start with \":\"";
}

void TestIntelHex::firstProblem() {
    QFETCH(QStringList, lines);
    QFETCH(int, line);
    QFETCH(QString, problem);

    const HexProblem found = firstIntelHexProblem(lines);
    QCOMPARE(found.text, problem);
    QCOMPARE(found.line, line);
}

// Fed line by line as the reader goes: once a line is wrong, nothing after it (nor the end) changes that.
void TestIntelHex::laterLinesDoNotChangeTheFirstProblem() {
    IntelHexCheck check;
    check.addLine(known);
    QVERIFY(check.ok());
    check.addLine(u":0300300002337A1F");
    QVERIFY(!check.ok());
    check.addLine(u"garbage");
    check.finish();
    QCOMPARE(check.problemLine(), 2);
    QCOMPARE(check.problem(), QStringLiteral("the checksum is 1F, it should be 1E"));
}

// Generated files: blanks and tabs after any record and a DOS end-of-file mark at the end never make a
// sound file wrong; one broken record in it (a digit changed, a character that is no hex digit, the ":"
// gone, the record cut short) is always found, at its own line.
void TestIntelHex::generatedFilesKeepTheirVerdict() {
    const QString notHex = QStringLiteral("gGxZ:.- \t\x1a\x7f\xa9");
    const QString hexDigits = QStringLiteral("0123456789ABCDEF");
    for (quint32 seed = 1; seed <= 400; ++seed) {
        // The seed fixes every draw of this generator, so the seed printed on failure is enough to
        // repeat the round's choices.
        QRandomGenerator random(seed);
        QStringList records = soundLines(1 + int(random.bounded(12)));
        QStringList lines;
        // Entry i is the index in `lines` of record i; the empty lines mixed in make the two
        // differ.
        QList<int> lineOfRecord;
        for (const QString &record : std::as_const(records)) {
            QString tail;
            for (int n = int(random.bounded(4)); n > 0; --n)
                tail += random.bounded(2) ? QLatin1Char(' ') : QLatin1Char('\t');
            if (random.bounded(4) == 0)
                lines << QString();
            lineOfRecord << int(lines.size());
            lines << record + tail;
        }
        // Empty lines go in only before a record, so last() is the end record's line, and the mark
        // comes after its blanks. One draw in three adds no mark.
        switch (random.bounded(3)) {
        case 1:
            lines.last() += QChar(0x1A);
            break;
        case 2:
            lines << QString(QChar(0x1A));
            break;
        default:
            break;
        }
        const QString variant =
            QStringLiteral("seed %1: %2").arg(seed).arg(lines.join(QStringLiteral(" | ")));
        const HexProblem sound = firstIntelHexProblem(lines);
        QVERIFY2(sound.line == 0, qPrintable(variant + QStringLiteral(" -> ") + sound.text));

        // One record broken.
        const int which = int(random.bounded(records.size()));
        QString record = records[which];
        // From 1 to size - 1, so the ":" at index 0 is never hit; case 2 removes that one.
        const int at = 1 + int(random.bounded(record.size() - 1));
        switch (random.bounded(4)) {
        case 0: {
            // Upper and lower case of a digit have the same value, so a draw that differs only in
            // case is repeated. One changed digit alters the byte sum by less than 256, so the
            // checksum can no longer fit.
            QChar digit = record[at];
            while (digit.toUpper() == record[at].toUpper())
                digit = hexDigits[random.bounded(hexDigits.size())];
            record[at] = digit;
            break;
        }
        case 1:
            // A blank or tab in the last place reads as a trailing one, but then the record has an
            // odd number of digits and is still wrong.
            record[at] = notHex[random.bounded(notHex.size())];
            break;
        case 2:
            record.remove(0, 1);
            break;
        default:
            // At least the ":" stays. Cut to nothing, the line would pass as an empty one and the
            // problem would not be found there.
            record.chop(1 + int(random.bounded(record.size() - 1)));
            break;
        }
        QStringList broken = lines;
        broken[lineOfRecord[which]].replace(0, records[which].size(), record);
        const HexProblem found = firstIntelHexProblem(broken);
        // lineOfRecord counts from 0, the reported line from 1.
        QVERIFY2(found.line == lineOfRecord[which] + 1,
                 qPrintable(QStringLiteral("seed %1: %2 -> line %3: %4")
                                .arg(seed)
                                .arg(broken.join(QStringLiteral(" | ")))
                                .arg(found.line)
                                .arg(found.text)));
    }
}

QTEST_GUILESS_MAIN(TestIntelHex)
#include "tst_intelhex.moc"
