/*
 * Reads a file once, slice by slice, and gathers what an upload needs to know of it: the failure
 * it would meet, its line count, its first Intel HEX problem and the content itself. start() opens
 * the file and must come before proceed(), which passes each line to the checker and the HexFile
 * being built. Results are handed over only after the last line, and a failure in either step ends
 * the run with the failure stored instead of thrown.
 */
#include "preflight.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <limits>

void Preflight::start(const QString &path, const QString &shownAs) {
    m_result = {};
    m_check = {};
    m_longestLine = false;
    m_hexFile = std::make_shared<HexFile>();
    m_hexFile->path = shownAs.isEmpty() ? path : shownAs;
    m_hexFile->title = QFileInfo(m_hexFile->path).fileName();
    m_active = true;
    // A failure here leaves the run inactive, so the next proceed() returns true at once and the
    // caller finds the failure in result().
    try {
        m_file.open(path);
        checkSize(m_file.sizeAtOpen());
        m_hexFile->reserve(m_file.sizeAtOpen());
    } catch (const Failure &failure) {
        m_result.failure = failure;
        finish();
    }
}

void Preflight::checkSize(qint64 size) const {
    if (size <= HexFile::MaxSize)
        return;
    const auto megabytes = [](qint64 bytes) {
        return QString::number(double(bytes) / (1024 * 1024), 'f', 1);
    };
    throw Failure(FileTooLarge,
                  QStringLiteral("The file is too large to send: it holds %1 MB, and at most %2 MB (about "
                                 "19 hours on the line) can be sent.")
                      .arg(megabytes(size), megabytes(HexFile::MaxSize)));
}

bool Preflight::proceed(qint64 budgetMs) {
    if (!m_active)
        return true;
    QElapsedTimer clock;
    clock.start();
    try {
        // The test stands at the end, so even a budget of 0 reads one line. An empty file has
        // none, and its first read throws the read-past-end failure.
        do {
            const QByteArray line = m_file.readLatin1Line();
            // A file that grows while it is read.
            checkSize(m_file.bytesRead());
            m_result.lines = checkedInt16(qint64(m_result.lines) + 1);
            m_longestLine = m_longestLine || line.size() == LineReader::LongestLine;
            m_check.addLine(QString::fromLatin1(line));
            m_hexFile->appendLine(line);
            if (m_file.atEnd()) {
                // The counting pass takes such a line; the sending pass sends it whole, and then its
                // character index passes 32,767.
                if (m_longestLine)
                    checkedInt16(qint64(LineReader::LongestLine) + 1);
                m_check.finish();
                m_result.problemLine = m_check.problemLine();
                m_result.problem = m_check.problem();
                m_hexFile->size = m_file.bytesRead();
                m_hexFile->sha256 = m_file.sha256();
                m_hexFile->problemLine = m_result.problemLine;
                m_hexFile->problem = m_result.problem;
                // Moved out before finish(), which drops m_hexFile.
                m_result.file = std::move(m_hexFile);
                finish();
                return true;
            }
        } while (clock.elapsed() < budgetMs);
    } catch (const Failure &failure) {
        m_result.failure = failure;
        m_result.lines = 0;
        m_result.problemLine = 0;
        m_result.problem.clear();
        finish();
        return true;
    }
    return false;
}

void Preflight::finish() {
    m_file.close();
    m_hexFile.reset();
    m_active = false;
}

PreflightResult preflight(const QString &path, const QString &shownAs) {
    Preflight check;
    check.start(path, shownAs);
    while (!check.proceed(std::numeric_limits<qint64>::max())) {
    }
    return check.result();
}
