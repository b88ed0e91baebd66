#pragma once

#include "recordfile.h"

#include <QString>
#include <QStringList>

// The upload record checked as an auditor would: every line as this program writes it, and each naming
// the line before it by its SHA-256, from the oldest file kept to the newest. An edited line breaks the
// chain at the line after it; a line removed, inserted or moved breaks it where it was.
namespace RecordChain {

// More lines that do not fit than this are counted, not listed.
constexpr int MaxProblems = 10;

struct Check {
    QStringList problems; // "FILE, line N: what", in the record's order
    QStringList errors;   // files that are there but cannot be read: "FILE: why"
    QStringList files;    // the files checked, oldest first
    qint64 lines = 0;
    qint64 unchained = 0; // lines at the record's start written before it had its chain
    // The newest line, and its SHA-256: kept elsewhere, it shows later whether lines after it were cut
    // off or the chain rewritten from there on.
    QString lastLine; // "FILE, line N"
    QString lastSha256;

    bool holds() const { return problems.isEmpty() && errors.isEmpty(); }
};

Check verify(const RecordFile &record);

} // namespace RecordChain
