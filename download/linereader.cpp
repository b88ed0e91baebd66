#include "linereader.h"

#include "failure.h"

#include <QFileInfo>

namespace {
constexpr qint64 ChunkSize = 64 * 1024;
} // namespace

void LineReader::throwFileError(const QString &path, int fallback) {
    switch (m_file.error()) {
    case QFileDevice::OpenError:
        if (!QFileInfo::exists(path))
            throw Failure(FileNotFound, QStringLiteral("File not found"));
        if (m_file.errorString().contains(QLatin1String("ermission")))
            throw Failure(PermissionDenied, QStringLiteral("Permission denied"));
        break;
    case QFileDevice::PermissionsError:
        throw Failure(PermissionDenied, QStringLiteral("Permission denied"));
    case QFileDevice::ReadError:
        throw Failure(DeviceIOError, QStringLiteral("Device I/O error (%1)").arg(m_file.errorString()));
    default:
        break;
    }
    throw Failure(fallback, QStringLiteral("Path/File access error (%1)").arg(m_file.errorString()));
}

void LineReader::open(const QString &path) {
    close();
    m_file.setFileName(path);
    if (QFileInfo(path).isDir())
        throw Failure(PathFileAccessError, QStringLiteral("Path/File access error (a folder, not a file)"));
    if (!m_file.open(QIODevice::ReadOnly))
        throwFileError(path, PathFileAccessError);
}

bool LineReader::fill() {
    if (m_pos > 0) {
        m_buffer.remove(0, m_pos);
        m_pos = 0;
    }
    const QByteArray more = m_file.read(ChunkSize);
    if (more.isEmpty() && m_file.error() != QFileDevice::NoError)
        throwFileError(m_file.fileName(), DeviceIOError);
    m_buffer.append(more);
    return !more.isEmpty();
}

bool LineReader::atEnd() {
    if (!m_file.isOpen())
        throw Failure(PathFileAccessError, QStringLiteral("Bad file name or number"));
    return m_pos >= m_buffer.size() && !fill();
}

QString LineReader::readLine() {
    if (atEnd())
        throw Failure(Failure::ReadPastEnd, QStringLiteral("Input past end of file"));
    qsizetype scan = m_pos;
    for (;;) {
        const qsizetype cr = m_buffer.indexOf('\r', scan);
        if (cr >= 0) {
            const qsizetype length = cr - m_pos;
            // A CR at the end of the buffer may be the first half of CR LF. fill() moves the buffer,
            // so only the length is kept across it.
            if (cr + 1 >= m_buffer.size())
                fill();
            const QString line = QString::fromLatin1(m_buffer.constData() + m_pos, length);
            m_pos += length + 1;
            if (m_pos < m_buffer.size() && m_buffer.at(m_pos) == '\n')
                ++m_pos;
            return line;
        }
        scan = m_buffer.size() - m_pos;
        if (!fill()) {
            const QString line = QString::fromLatin1(m_buffer.constData() + m_pos, m_buffer.size() - m_pos);
            m_pos = m_buffer.size();
            return line;
        }
        scan += m_pos; // m_pos is 0 after fill()
    }
}

void LineReader::close() {
    if (m_file.isOpen())
        m_file.close();
    m_buffer.clear();
    m_pos = 0;
}
