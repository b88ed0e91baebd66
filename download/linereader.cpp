#include "linereader.h"

#include "failure.h"
#include "filenames.h"

#include <QFileInfo>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

Failure notAFile(const QString &what) {
    return Failure(LineReader::PathFileAccessError,
                   QStringLiteral("Path/File access error (%1, not a file)").arg(what));
}

#ifdef Q_OS_UNIX
// The error code decides the number; the platform's own (translated) words only describe.
Failure openFailure(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return Failure(LineReader::FileNotFound, QStringLiteral("File not found"));
    case EACCES:
    case EPERM:
        return Failure(LineReader::PermissionDenied, QStringLiteral("Permission denied"));
    case EISDIR:
        return notAFile(QStringLiteral("a folder"));
    default:
        return Failure(LineReader::PathFileAccessError,
                       QStringLiteral("Path/File access error (%1)").arg(qt_error_string(error)));
    }
}

Failure notARegularFile(mode_t mode) {
    if (S_ISDIR(mode))
        return notAFile(QStringLiteral("a folder"));
    if (S_ISFIFO(mode))
        return notAFile(QStringLiteral("a pipe"));
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return notAFile(QStringLiteral("a device"));
    if (S_ISSOCK(mode))
        return notAFile(QStringLiteral("a socket"));
    return Failure(LineReader::PathFileAccessError, QStringLiteral("Path/File access error (not a file)"));
}
#endif

} // namespace

void LineReader::open(const QString &path) {
    close();
    m_path = path;
#ifdef Q_OS_UNIX
    const QByteArray name = FileNames::encode(path);
    // Look before opening: opening a FIFO waits for a writer, and opening a device can change its state
    // (a serial line's modem lines).
    struct stat st {};
    if (::stat(name.constData(), &st) != 0)
        throw openFailure(errno);
    if (!S_ISREG(st.st_mode))
        throw notARegularFile(st.st_mode);
    // O_NONBLOCK and a second look through the descriptor: the path may have been replaced meanwhile.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw openFailure(errno);
    if (::fstat(fd, &st) != 0) {
        const Failure failure = openFailure(errno);
        ::close(fd);
        throw failure;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw notARegularFile(st.st_mode);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!m_file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw Failure(PathFileAccessError,
                      QStringLiteral("Path/File access error (%1)").arg(m_file.errorString()));
    }
#else
    const QFileInfo info(path);
    if (!info.exists())
        throw Failure(FileNotFound, QStringLiteral("File not found"));
    if (info.isDir())
        throw notAFile(QStringLiteral("a folder"));
    if (!info.isFile())
        throw Failure(PathFileAccessError, QStringLiteral("Path/File access error (not a file)"));
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        if (!info.isReadable())
            throw Failure(PermissionDenied, QStringLiteral("Permission denied"));
        throw Failure(PathFileAccessError,
                      QStringLiteral("Path/File access error (%1)").arg(m_file.errorString()));
    }
#endif
    m_buffer = QByteArray(LongestLine + 1 + ChunkSize, Qt::Uninitialized);
    m_pos = m_end = 0;
    m_sizeAtOpen = m_file.size();
    m_bytesRead = 0;
    m_hash.reset();
}

bool LineReader::fill() {
    // What is left moves to the front: the buffer never grows.
    if (m_pos > 0) {
        std::memmove(m_buffer.data(), m_buffer.constData() + m_pos, size_t(m_end - m_pos));
        m_end -= m_pos;
        m_pos = 0;
    }
    const qint64 got = m_file.read(m_buffer.data() + m_end, qMin(ChunkSize, m_buffer.size() - m_end));
    if (got < 0)
        throw Failure(DeviceIOError, QStringLiteral("Device I/O error (%1)").arg(m_file.errorString()));
    m_hash.addData(QByteArrayView(m_buffer.constData() + m_end, got));
    m_bytesRead += got;
    m_end += got;
    return got > 0;
}

bool LineReader::atEnd() {
    if (!m_file.isOpen())
        throw Failure(PathFileAccessError, QStringLiteral("Bad file name or number"));
    return m_pos >= m_end && !fill();
}

QString LineReader::readLine() {
    return QString::fromLatin1(readLatin1Line());
}

QByteArray LineReader::readLatin1Line() {
    if (atEnd())
        throw Failure(Failure::ReadPastEnd, QStringLiteral("Input past end of file"));
    qsizetype scanned = 0; // characters of the line from m_pos on, known to hold no line end
    for (;;) {
        const char *data = m_buffer.constData();
        // One character more than a line may hold: no line end up to there is an overflow.
        const qsizetype stop = qMin(m_end, m_pos + LongestLine + 1);
        qsizetype i = m_pos + scanned;
        while (i < stop && data[i] != '\r' && data[i] != '\n')
            ++i;
        if (i < stop) {
            const qsizetype length = i - m_pos;
            const bool cr = data[i] == '\r';
            if (cr && i + 1 == m_end) {
                // The LF of a CR LF may be in the next chunk. fill() moves the line to the front.
                fill();
                data = m_buffer.constData();
            }
            qsizetype next = m_pos + length + 1;
            if (cr && next < m_end && data[next] == '\n')
                ++next;
            QByteArray line(data + m_pos, length);
            m_pos = next;
            return line;
        }
        if (stop - m_pos > LongestLine)
            throw Failure(Failure::Overflow, QStringLiteral("Overflow"));
        scanned = stop - m_pos;
        if (!fill()) {
            QByteArray line(m_buffer.constData() + m_pos, m_end - m_pos);
            m_pos = m_end;
            return line;
        }
    }
}

void LineReader::close() {
    if (m_file.isOpen())
        m_file.close();
    m_buffer = QByteArray();
    m_pos = m_end = 0;
}
