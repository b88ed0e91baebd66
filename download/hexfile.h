#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

// The chosen file as it was read and checked, once. Both passes of the upload run over these bytes,
// and every port of one command gets the same ones, so an instrument receives exactly what was checked
// whatever happens to the file on disk meanwhile.
class HexFile {
public:
    // More would take the line about 19 hours at 9600 baud, and would all be held in memory.
    static constexpr qint64 MaxSize = 64 * 1024 * 1024;

    QString path;        // as chosen
    QString title;       // the name without its folder
    qint64 size = 0;     // bytes of the file
    QByteArray sha256;   // of the file's bytes
    int problemLine = 0; // the first line that is not Intel HEX, counted from 1; 0 when there is none
    QString problem;     // what is wrong with it

    int lines() const { return int(m_ends.size()); }
    // Line n (from 1) as the line reader split it, without its line end.
    QByteArrayView line(int n) const;
    // Characters that go on the line: every line, without line ends.
    qint64 characters() const { return m_text.size(); }
    // Those characters, back to back, as they go out.
    QByteArrayView stream() const { return m_text; }
    // Characters of lines 1 to n.
    qint64 charactersBefore(int n) const;

    void reserve(qint64 characters) { m_text.reserve(characters); }
    void appendLine(const QByteArray &line);

private:
    QByteArray m_text;    // the lines back to back, exactly as they go on the line
    QList<qint64> m_ends; // where each line ends in m_text
};
