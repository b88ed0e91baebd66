#include "hexgen.h"
#include "intelhex.h"

#include <QtTest>

namespace {

// The lines of HexGen's file with `records` data records, the end-of-file record last.
QStringList soundLines(int records = 3) {
    return QString::fromLatin1(HexGen::file(records)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
}

const QString eof = QStringLiteral(":00000001FF");
const QString known = QStringLiteral(":0300300002337A1E"); // three data bytes, checksum 1E

} // namespace

class TestIntelHex : public QObject {
    Q_OBJECT

private slots:
    void firstProblem_data();
    void firstProblem();
    void laterLinesDoNotChangeTheFirstProblem();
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

    QTest::newRow("checksum changed")
        << QStringList{known, ":0300300002337A1F", eof} << 2 << "the checksum is 1F, it should be 1E";
    QTest::newRow("data digit changed")
        << QStringList{":0300300002337B1E", eof} << 1 << "the checksum is 1E, it should be 1D";
    QTest::newRow("no start code") << QStringList{known, known.mid(1), eof} << 2
                                   << "it does not start with \":\"";
    QTest::newRow("blanks before the start code")
        << QStringList{"  " + known, eof} << 1 << "it does not start with \":\"";
    QTest::newRow("a letter that is no hex digit")
        << QStringList{":03003000023G7A1E", eof} << 1 << "\"G\" at position 13 is not a hex digit";
    QTest::newRow("a blank after the record")
        << QStringList{known + " ", eof} << 1 << "a blank at position 18 is not a hex digit";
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

QTEST_GUILESS_MAIN(TestIntelHex)
#include "tst_intelhex.moc"
