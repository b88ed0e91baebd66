#pragma once

#include <QByteArray>
#include <QString>

// What the instrument makes of the text it was sent.
struct HexCheckResult {
    bool ok = false;
    int records = 0;           // records read, the end-of-file record included
    int lineEndCharacters = 0; // CR and LF found between records
    QString problem;           // why the text was refused; empty when ok
};

// Checks Intel HEX text as it arrives on the line. The program sends every line without its line end,
// so records come back to back and each ':' starts the next one. A file with LF-only line ends reaches
// the line as one long line with its LFs in it; CR and LF between records are therefore taken as line
// ends and allowed, but not inside a record. Every record must be well formed (hex digits, its length
// as its count field says, a known type with the size that type needs) and sum to zero; the last
// record must be the end-of-file record (type 01) and nothing may follow it.
HexCheckResult checkIntelHex(const QByteArray &text);
