#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

// Checks the lines of a file as Intel HEX while they are read, and keeps the first problem.
//
// A record is ":" and then pairs of hex digits (either case): the byte count, a two-byte address, the
// record type (00 to 05), as many data bytes as the count says, and a checksum that makes all the bytes
// of the record sum to zero. The types 01 to 05 carry the number of data bytes their meaning needs.
// Empty lines may stand anywhere, as they send nothing; the end-of-file record (type 01) must be there,
// and after it only empty lines. Blanks and tabs after a record, and a DOS end-of-file mark (0x1A) as the
// file's last character, are allowed: they are sent as they stand, and an instrument passes them over
// between records.
class IntelHexCheck {
public:
    // The next line as the line reader gives it, without its line end.
    void addLine(QStringView line);
    // After the last line: a file without an end-of-file record fails here.
    void finish();

    bool ok() const { return m_problemLine == 0; }
    // The first line that is wrong, counted from 1; 0 when there is none.
    int problemLine() const { return m_problemLine; }
    // What is wrong with it, e.g. "the checksum is 3F, it should be 3E".
    const QString &problem() const { return m_problem; }

private:
    void fail(int line, const QString &problem);

    int m_lines = 0;
    int m_lastRecordLine = 0;
    int m_endOfFileLine = 0;
    int m_dosEndLine = 0;
    int m_problemLine = 0;
    QString m_problem;
};

// The first problem of a whole file's lines: its line and what is wrong, or line 0 when there is none.
struct HexProblem {
    int line = 0;
    QString text;
};
HexProblem firstIntelHexProblem(const QStringList &lines);
