#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <bitset>
#include <utility>

// Whether the line gives back what the program sends (a loopback plug, a half-duplex adapter), judged
// from what comes back, however damaged: once it has shown that it does, a copy of the program's own
// frames is never taken for the instrument's answer.
//
// The line shows it by giving back a run of RunLength bytes of the program's recent output, at any point
// of the upload, or a frame that is the program's "P", "+" or "B" frame, or several of its frames run
// together, each with at most one byte added, lost or changed (a frame cut short by the next STX counts).
// No frame that begins with "V" shows it, "V0" alone above all: an instrument may answer so. Once shown,
// it holds until the next start.
class EchoJudge {
public:
    static constexpr qsizetype RunLength = 8;
    // How far back in the output a run is looked for. An echo comes back once its byte has left the
    // wire: behind it are at most the serial control's queue (512 characters), what a device or server
    // buffers beyond the wire model, and what the program sends while the echo travels back and waits
    // for the event loop (96 characters per 100 ms at 9600 baud). 4096 bytes cover the queue and some
    // 3.7 s of round trip; a whole upload (up to 64 MB) is never kept, and an echo later still is seen
    // by its frames and by the run the verification frames make, which nothing follows. Between Window
    // and twice as much is kept, so keeping it costs one move per Window bytes sent.
    static constexpr qsizetype Window = 4096;

    // A new upload: nothing sent, nothing seen, and from now on what comes back is watched.
    void start();
    bool watching() const { return m_watching; }
    bool echoes() const { return m_echoes; }

    // What the program has handed to the line.
    void sent(QByteArrayView bytes);
    void sent(char byte);
    // Characters as the serial control reads them (one byte each).
    void received(QStringView characters);
    // What comes next is a new frame, as the reply buffer is emptied before the verification frames.
    void restartFrame();

private:
    void receivedByte(uint byte);
    void segmentEnded();

    bool m_watching = false;
    bool m_echoes = false;

    QByteArray m_sent;     // the last Window to 2 * Window bytes sent
    quint64 m_sentRun = 0; // the last RunLength bytes sent, newest in the low byte
    // Every byte value and every run of RunLength bytes in m_sent, the run as two bits: most runs that
    // come back and are not in the output are told by a bit or two, and only the rest are looked for (a
    // search of the window costs some microseconds).
    static constexpr int FilterBits = 1 << 16;
    std::bitset<FilterBits> m_runs;
    std::bitset<256> m_bytes;
    static std::pair<uint, uint> probes(quint64 run);
    void addRun(quint64 run);
    bool mayHaveRun(quint64 run) const;

    // The last received bytes, newest in the low byte, and how many of them are real bytes (a character
    // beyond Latin-1 breaks a run).
    quint64 m_last = 0;
    int m_lastCount = 0;

    // The text since the last STX or EOT, as far as a frame of the program's can reach.
    static constexpr qsizetype LongestSegment = 12;
    QString m_segment;
    bool m_segmentTooLong = false;
};
