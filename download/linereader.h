#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>

// Sequential text input, one line at a time. A line ends at CR, at LF or at CR LF; the line end is
// consumed. Bytes map one-to-one to characters (Latin-1), so what is sent is byte for byte what the
// file holds.
//
// Only a regular file is opened. The reader holds at most the longest line a pass can take plus one
// chunk of the file: a longer line fails with the overflow failure as soon as it is that long.
class LineReader {
public:
    // File-system failure numbers.
    enum : int { FileNotFound = 53, DeviceIOError = 57, PermissionDenied = 70, PathFileAccessError = 75 };
    // The 16-bit line length of the sending pass cannot hold more.
    static constexpr qsizetype LongestLine = 32767;
    static constexpr qsizetype ChunkSize = 64 * 1024;

    void open(const QString &path);
    // Throws Failure 62 when nothing is left, Failure 6 for a line longer than LongestLine. After a
    // failure the file stands where it stood, so reading again fails again.
    QString readLine();
    // The same line as the file's bytes.
    QByteArray readLatin1Line();
    bool atEnd();
    void close();
    bool isOpen() const { return m_file.isOpen(); }
    // The size of the file when it was opened.
    qint64 sizeAtOpen() const { return m_sizeAtOpen; }
    // What was read of the file so far, byte for byte: how much and its SHA-256.
    qint64 bytesRead() const { return m_bytesRead; }
    QByteArray sha256() const { return m_hash.result(); }

private:
    bool fill();

    QFile m_file;
    QString m_path;
    QByteArray m_buffer; // fixed size; holds the bytes from m_pos to m_end
    qsizetype m_pos = 0;
    qsizetype m_end = 0;
    qint64 m_sizeAtOpen = 0;
    qint64 m_bytesRead = 0;
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
};
