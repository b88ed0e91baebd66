#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

// The instrument's end of a pseudo-terminal, on a thread of its own: reads what the program sends,
// either as fast as it comes or like a serial line of a given rate, notes when every byte arrived, and
// can answer.
//
// At a line rate it takes, every few milliseconds, what the line would have carried since the last
// look. A line that finds nothing queued stands idle and banks no time; those idle stretches are the
// gaps the program left. A reader woken late only catches up, as a line with data queued loses nothing.
//
// An idle line waits for the next byte to arrive, and notes when it did: when the reader woke, less the
// time the reader itself then waited for a processor (the kernel's count). So neither a gap nor a wait
// between frames includes the reader's own delay on a busy machine: they are what the program left.
class InstrumentReader {
public:
    static constexpr double Fast = 0;
    static constexpr double Paused = -1;

    struct Chunk {
        qint64 atNs;         // when the reader took it, on the reader's clock
        qsizetype endOffset; // bytes received up to and including this chunk
        qint64 idleBeforeNs; // how long the line stood idle for want of data before it
        // When its first byte reached the reader's end of the line, where the line stood idle before it;
        // else -1 (it was queued already).
        qint64 arrivedNs;
        // When it arrived where that is known, else when it was taken.
        qint64 timeNs() const { return arrivedNs >= 0 ? arrivedNs : atNs; }
    };

    // Given everything received so far and the chunk that just came, returns what to write back.
    using Answer = std::function<QByteArray(const QByteArray &received, qsizetype chunkStart, qint64 atNs)>;
    // Writes `reply` once, when the received bytes end with the "V" frame.
    static Answer replyToV(const QByteArray &reply);
    // A loopback plug: gives back every byte it gets, with `added` put in after the "V0" of the "V"
    // frame when it is not empty (a line that damages what it gives back).
    static Answer loopback(const QByteArray &added = {});

    InstrumentReader(int masterFd, double bytesPerSecond = Fast, Answer answer = {});
    ~InstrumentReader();
    InstrumentReader(const InstrumentReader &) = delete;
    InstrumentReader &operator=(const InstrumentReader &) = delete;

    void setRate(double bytesPerSecond) { m_rate = bytesPerSecond; }
    void stop();

    qint64 nowNs() const;
    qint64 nowMs() const { return nowNs() / 1000000; }
    QByteArray received() const;
    QList<Chunk> chunks() const;
    // Indexes in `chunks` of the chunks that hold the bytes numbered `first` and `last`; -1 for a byte not
    // received.
    static std::pair<qsizetype, qsizetype> chunksHolding(const QList<Chunk> &chunks, qsizetype first,
                                                         qsizetype last);
    // When the byte numbered `index` had crossed a line of `rate` bytes/s: its stretch of line without
    // idle began when that stretch's first byte arrived, and each byte takes 1/rate; at Fast, when it
    // arrived. -1 for a byte not received.
    static qint64 lineTimeNs(const QList<Chunk> &chunks, qsizetype index, double rate);
    // When each byte arrived, in ms on the reader's clock.
    QList<qint64> arrivalsMs() const;
    // The most the pty held for the reader at one of its looks: how far the program ran ahead of a
    // line-rate reader.
    qsizetype largestBacklog() const { return m_largestBacklog; }
    // Lets the caller's events through while it waits for `bytes` to have arrived.
    bool waitFor(qsizetype bytes, int timeoutMs) const;

private:
    void run();
    void take(const char *bytes, qsizetype n, qint64 atNs, qint64 idleBeforeNs, qint64 arrivedNs);
    // Waits up to timeoutMs for bytes to read; when they came, returns when they arrived (monotonic ns),
    // the reader's own wait for a processor taken out.
    std::optional<qint64> awaitBytes(int timeoutMs);

    int m_fd;
    std::atomic<double> m_rate;
    Answer m_answer;
    qint64 m_startNs;
    std::atomic<bool> m_stop{false};
    std::atomic<qsizetype> m_largestBacklog{0};
    mutable QMutex m_mutex;
    QByteArray m_received;
    QList<Chunk> m_chunks;
    std::thread m_thread;
};
