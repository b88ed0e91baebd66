#pragma once

#include <QFile>
#include <QString>

// Sequential text input, one line at a time. A line ends at CR or CR LF; the line end is consumed.
// A lone LF is an ordinary character. Bytes map one-to-one to characters (Latin-1), so what is sent
// is byte for byte what the file holds.
class LineReader {
public:
    // File-system failure numbers.
    enum : int { FileNotFound = 53, DeviceIOError = 57, PermissionDenied = 70, PathFileAccessError = 75 };

    void open(const QString &path);
    // Throws Failure 62 when nothing is left.
    QString readLine();
    bool atEnd();
    void close();
    bool isOpen() const { return m_file.isOpen(); }

private:
    bool fill();
    [[noreturn]] void throwFileError(const QString &path, int fallback);

    QFile m_file;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
};
