#include "preflight.h"

#include "intelhex.h"
#include "linereader.h"

PreflightResult preflight(const QString &path) {
    PreflightResult result;
    IntelHexCheck check;
    LineReader file;
    try {
        file.open(path);
        qint16 lines = 0;
        bool longestLine = false;
        do {
            const QString line = file.readLine();
            lines = checkedInt16(qint64(lines) + 1);
            longestLine = longestLine || line.size() == LineReader::LongestLine;
            check.addLine(line);
        } while (!file.atEnd());
        file.close();
        // The counting pass takes such a line; the sending pass sends it whole, and then its character
        // index passes 32,767.
        if (longestLine)
            checkedInt16(qint64(LineReader::LongestLine) + 1);
        result.lines = lines;
    } catch (const Failure &failure) {
        result.failure = failure;
        return result;
    }
    check.finish();
    result.problemLine = check.problemLine();
    result.problem = check.problem();
    return result;
}
