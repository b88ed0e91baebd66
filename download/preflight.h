#pragma once

#include "failure.h"
#include "hexfile.h"
#include "intelhex.h"
#include "linereader.h"

#include <QString>
#include <memory>
#include <optional>

// What an upload of a file would meet, found before anything goes to the instrument.
struct PreflightResult {
    // The failure the counting or sending pass would meet with the file, as they would report it.
    std::optional<Failure> failure;
    // Otherwise the file as read: what the upload sends.
    std::shared_ptr<const HexFile> file;
    // The lines the passes count,
    qint16 lines = 0;
    // and the first line that is not Intel HEX (0 when there is none) with what is wrong with it.
    int problemLine = 0;
    QString problem;

    bool ok() const { return !failure && problemLine == 0; }
};

// Reads the file once with the line reader and the limits of both passes (at most 32,767 lines; a line
// of 32,767 characters or more cannot be sent whole; at most HexFile::MaxSize bytes), keeps what it read
// and checks its lines as Intel HEX. Done a slice at a time, so a large file does not hold the window.
class Preflight {
public:
    // A file larger than HexFile::MaxSize.
    static constexpr int FileTooLarge = 7;

    // `shownAs`, when given, names the file in the result instead of `path` (the whole path of a file
    // opened by a relative one).
    void start(const QString &path, const QString &shownAs = {});
    // Reads on for about `budgetMs`; true once the whole file has been looked at and result() holds.
    bool proceed(qint64 budgetMs);
    const PreflightResult &result() const { return m_result; }
    bool isActive() const { return m_active; }

private:
    void checkSize(qint64 size) const;
    void finish();

    bool m_active = false;
    LineReader m_file;
    IntelHexCheck m_check;
    PreflightResult m_result;
    std::shared_ptr<HexFile> m_hexFile;
    bool m_longestLine = false;
};

// The whole file at once.
PreflightResult preflight(const QString &path, const QString &shownAs = {});
