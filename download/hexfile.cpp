/*
 * Cuts single lines out of text held back to back, using the offset where each line ends.
 */
#include "hexfile.h"

QByteArrayView HexFile::line(int n) const {
    if (n < 1 || n > lines())
        return {};
    const qint64 begin = charactersBefore(n - 1);
    return QByteArrayView(m_text).sliced(begin, m_ends[n - 1] - begin);
}

qint64 HexFile::charactersBefore(int n) const {
    if (n <= 0)
        return 0;
    return m_ends[qMin(n, lines()) - 1];
}

void HexFile::appendLine(const QByteArray &line) {
    m_text += line;
    m_ends.append(m_text.size());
}
