/*
 * The constructor starts a thread in run(), which reads the pty and passes each piece to take();
 * that stores it under m_mutex, notes a Chunk and writes back any answer. The rate is looked at on
 * each turn, so setRate() can switch a running reader between pausing, reading at once and reading
 * in timed slices. Other threads get copies from received() and chunks(), and the static helpers
 * work on such a copy, so several questions can be put to one snapshot.
 */
#include "instrumentreader.h"

#include "schedclock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace {

// A line-rate reader looks this often.
constexpr qint64 SliceNs = 5'000'000;

// The same clock run() sleeps on, as it turns these values into absolute wake-up times.
qint64 monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace

InstrumentReader::Answer InstrumentReader::replyToV(const QByteArray &reply) {
    return [reply, answered = false](const QByteArray &received, qsizetype, qint64) mutable {
        // Looks at everything received, so a frame split over several chunks still matches; one
        // with more bytes behind it in the same chunk does not.
        if (answered || !received.endsWith(QByteArray("\x02V0\x04")))
            return QByteArray();
        answered = true;
        return reply;
    };
}

InstrumentReader::Answer InstrumentReader::loopback(const QByteArray &added) {
    return [added](const QByteArray &received, qsizetype chunkStart, qint64) {
        QByteArray back = received.mid(chunkStart);
        const qsizetype frame = received.indexOf(QByteArray("\x02V0"));
        // The offset just past "V0". With the frame at 10 this is 13, and a chunk starting at 12
        // gets the added bytes after its first byte. One chunk covers that offset, so they go in
        // once.
        const qsizetype at = frame < 0 ? -1 : frame + 3;
        // The chunk that ends the frame's "V0" carries the added bytes.
        if (!added.isEmpty() && frame >= 0 && at > chunkStart && at <= received.size())
            back.insert(at - chunkStart, added);
        return back;
    };
}

InstrumentReader::InstrumentReader(int masterFd, double bytesPerSecond, Answer answer)
    : m_fd(masterFd), m_rate(bytesPerSecond), m_answer(std::move(answer)), m_startNs(monotonicNs()) {
    // Started in the body, when the members run() uses are initialised.
    m_thread = std::thread([this] { run(); });
}

InstrumentReader::~InstrumentReader() {
    stop();
}

void InstrumentReader::stop() {
    m_stop = true;
    // Allows repeated calls, as when the destructor follows an explicit stop(). The thread sees
    // the flag after its current short wait.
    if (m_thread.joinable())
        m_thread.join();
}

qint64 InstrumentReader::nowNs() const {
    return monotonicNs() - m_startNs;
}

QByteArray InstrumentReader::received() const {
    QMutexLocker lock(&m_mutex);
    return m_received;
}

QList<InstrumentReader::Chunk> InstrumentReader::chunks() const {
    QMutexLocker lock(&m_mutex);
    return m_chunks;
}

std::pair<qsizetype, qsizetype> InstrumentReader::chunksHolding(const QList<Chunk> &chunks, qsizetype first,
                                                                qsizetype last) {
    qsizetype a = 0;
    // endOffset is one past the chunk's last byte: with ends 4 and 9, byte 4 lies in the second
    // chunk. The second search starts from the first result, so `last` must not be below `first`.
    while (a < chunks.size() && chunks[a].endOffset <= first)
        ++a;
    qsizetype b = a;
    while (b < chunks.size() && chunks[b].endOffset <= last)
        ++b;
    return {a < chunks.size() ? a : -1, b < chunks.size() ? b : -1};
}

qint64 InstrumentReader::lineTimeNs(const QList<Chunk> &chunks, qsizetype index, double rate) {
    const qsizetype c = chunksHolding(chunks, index, index).first;
    if (c < 0)
        return -1;
    if (rate <= 0)
        return chunks[c].timeNs();
    qsizetype start = c;
    // Walks back to the chunk that ended the last idle stretch, the nearest one with a known
    // arrival.
    while (start > 0 && chunks[start].arrivedNs < 0)
        --start;
    // No arrival is known back to the start, so the time the chunk was taken has to do.
    if (chunks[start].arrivedNs < 0)
        return chunks[c].atNs;
    const qsizetype startOffset = start > 0 ? chunks[start - 1].endOffset : 0;
    // The 1 counts the byte's own time on the line: at 1000 bytes/s, the fifth byte of a stretch
    // that began at 2 ms has crossed at 7 ms.
    return chunks[start].arrivedNs + qint64(double(index - startOffset + 1) * 1e9 / rate);
}

QList<qint64> InstrumentReader::arrivalsMs() const {
    QMutexLocker lock(&m_mutex);
    QList<qint64> out;
    out.reserve(m_received.size());
    qsizetype from = 0;
    for (const Chunk &c : m_chunks) {
        // Bytes of one chunk share the time it was taken.
        out.insert(out.size(), c.endOffset - from, c.atNs / 1000000);
        from = c.endOffset;
    }
    return out;
}

bool InstrumentReader::waitFor(qsizetype bytes, int timeoutMs) const {
    QElapsedTimer clock;
    clock.start();
    while (received().size() < bytes && clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    // Counted afresh, so bytes that came in during the last sleep still count.
    return received().size() >= bytes;
}

void InstrumentReader::take(const char *bytes, qsizetype n, qint64 atNs, qint64 idleBeforeNs,
                            qint64 arrivedNs) {
    QByteArray reply;
    {
        // Held only while storing and asking for the answer: the write below can wait on a full
        // pty, and received() must not hang meanwhile. An Answer must not call received() or
        // chunks(), as the mutex is not recursive.
        QMutexLocker lock(&m_mutex);
        const qsizetype start = m_received.size();
        m_received.append(bytes, n);
        m_chunks.append({atNs, m_received.size(), idleBeforeNs, arrivedNs});
        if (m_answer)
            reply = m_answer(m_received, start, atNs);
    }
    qsizetype done = 0;
    while (done < reply.size()) {
        const ssize_t w = ::write(m_fd, reply.constData() + done, size_t(reply.size() - done));
        if (w > 0) {
            done += w;
        } else {
            // The pty took nothing, so wait for room in short turns that let stop() through;
            // giving up drops the rest of the reply.
            pollfd pfd{m_fd, POLLOUT, 0};
            if (::poll(&pfd, 1, 100) < 0 || m_stop)
                break;
        }
    }
}

std::optional<qint64> InstrumentReader::awaitBytes(int timeoutMs) {
    // Read before and after the poll so that just the wait in between is deducted: woken at 50 ms
    // after 3 ms waiting for a processor, the bytes count as arrived at 47 ms.
    const qint64 waitedBefore = SchedClock::waitedNs();
    pollfd pfd{m_fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, timeoutMs);
    const qint64 now = monotonicNs();
    if (ready <= 0)
        return std::nullopt;
    if (!(pfd.revents & POLLIN)) {
        // A hang-up with nothing to read: no busy loop over it.
        ::usleep(5000);
        return std::nullopt;
    }
    return now - std::max<qint64>(0, SchedClock::waitedNs() - waitedBefore);
}

void InstrumentReader::run() {
    char buffer[65536];
    double credit = 0;
    qint64 next = monotonicNs();
    qint64 last = next;
    // A line-rate reader with nothing queued waits for the next byte; the idle stretch and the next
    // chunk's arrival go with that chunk.
    bool idle = true;
    qint64 idleSince = next;
    qint64 idleBefore = 0;
    qint64 arrived = -1;
    while (!m_stop) {
        const double rate = m_rate;
        if (rate < 0) {
            ::usleep(5000);
            // Time spent paused earns no credit, or the reader would take a burst on resuming.
            next = last = monotonicNs();
            idle = false;
            credit = 0;
            continue;
        }
        if (rate == Fast || idle) {
            // A short timeout, so that a quiet line still notices stop() and setRate().
            const std::optional<qint64> at = awaitBytes(20);
            if (!at)
                continue;
            if (rate == Fast) {
                const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
                if (n > 0)
                    take(buffer, n, monotonicNs() - m_startNs, 0, *at - m_startNs);
                continue;
            }
            // The line carries from when the byte arrived.
            idle = false;
            idleBefore = std::max<qint64>(0, *at - idleSince);
            arrived = *at - m_startNs;
            credit = 0;
            next = last = *at;
        }
        // Deadlines are absolute, so delays do not add up from slice to slice.
        next += SliceNs;
        const timespec wake{time_t(next / 1'000'000'000), long(next % 1'000'000'000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
        const qint64 now = monotonicNs();
        // Credit is in bytes, from the time that really passed. At 960 bytes/s a 5 ms slice earns
        // 4.8: 4 are read and 0.8 carries over.
        credit += double(now - last) * 1e-9 * rate;
        last = now;
        const int want = int(std::min(credit, double(sizeof buffer)));
        if (want < 1)
            continue;
        // Measured before reading, which would shrink it.
        int backlog = 0;
        if (::ioctl(m_fd, FIONREAD, &backlog) == 0 && backlog > m_largestBacklog)
            m_largestBacklog = backlog;
        // A pty hands its backlog over in pieces: keep reading until the slice is had or nothing is left.
        ssize_t n = 0;
        // Relies on m_fd being non-blocking: read() has to return when nothing is left, or the
        // short slice goes unnoticed and stop() waits.
        while (n < want) {
            const ssize_t got = ::read(m_fd, buffer + n, size_t(want - n));
            if (got <= 0)
                break;
            n += got;
        }
        if (n > 0) {
            take(buffer, n, now - m_startNs, idleBefore, arrived);
            // Both values belong to the first chunk after an idle stretch; later ones were queued
            // already.
            idleBefore = 0;
            arrived = -1;
        }
        credit -= double(n);
        if (n < want) {
            // Nothing more queued: the line stands idle from here on.
            credit = 0;
            idle = true;
            // The idle stretch counts from this look, not from the moment within the slice when
            // the data ran out.
            idleSince = now;
        }
    }
}
