#include "preflight.h"

#include <QElapsedTimer>
#include <limits>

void Preflight::start(const QString &path) {
    m_result = {};
    m_check = {};
    m_longestLine = false;
    m_active = true;
    try {
        m_file.open(path);
    } catch (const Failure &failure) {
        m_result.failure = failure;
        finish();
    }
}

bool Preflight::proceed(qint64 budgetMs) {
    if (!m_active)
        return true;
    QElapsedTimer clock;
    clock.start();
    try {
        do {
            const QString line = m_file.readLine();
            m_result.lines = checkedInt16(qint64(m_result.lines) + 1);
            m_longestLine = m_longestLine || line.size() == LineReader::LongestLine;
            m_check.addLine(line);
            if (m_file.atEnd()) {
                // The counting pass takes such a line; the sending pass sends it whole, and then its
                // character index passes 32,767.
                if (m_longestLine)
                    checkedInt16(qint64(LineReader::LongestLine) + 1);
                m_check.finish();
                m_result.problemLine = m_check.problemLine();
                m_result.problem = m_check.problem();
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
    m_active = false;
}

PreflightResult preflight(const QString &path) {
    Preflight check;
    check.start(path);
    while (!check.proceed(std::numeric_limits<qint64>::max())) {
    }
    return check.result();
}
