/*
 * Simulates a UART against one clock: write() queues bytes in m_pending, take() moves the due ones
 * into m_device as far as there is room and stamps each with its finish time, and advance() shifts
 * finished characters to m_wire. Finish times are computed, not measured, so a late timer delays
 * signals and hooks but not the recorded times. Replies come the other way, from m_arriving
 * through arrive() into m_input. Methods that look at the wire, the device queue or the input
 * first bring it up to date, so they need no timer to have fired.
 */
#include "fakeline.h"

#include <algorithm>
#include <cmath>

FakeLine::FakeLine(double rate, QObject *parent) : SerialLine(parent), charactersPerSecond(rate) {
    m_clock.start();
    m_takeTimer.setSingleShot(true);
    m_takeTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_takeTimer, &QTimer::timeout, this, &FakeLine::take);
    m_arriveTimer.setSingleShot(true);
    m_arriveTimer.setTimerType(Qt::PreciseTimer);
    // One timer serves the whole queue of arrivals: it moves what is due and rearms for the new
    // front. Waits round up to whole milliseconds, so the timer is not set to fire before the
    // bytes are due.
    connect(&m_arriveTimer, &QTimer::timeout, this, [this] {
        arrive();
        if (!m_arriving.empty())
            m_arriveTimer.start(
                int(std::max<qint64>(0, (m_arriving.front().atNs - nowNs() + 999999) / 1000000)));
        // A read() may have fetched the bytes before the timer ran; then there is nothing to
        // signal.
        if (!m_input.isEmpty())
            emit readyRead();
    });
    m_wireTimer.setSingleShot(true);
    m_wireTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_wireTimer, &QTimer::timeout, this, [this] {
        advance();
        armWireTimer();
    });
}

void FakeLine::armWireTimer() {
    // The wire's hook runs on time for the last character the device holds: a reply to a frame comes
    // when the frame has been carried.
    if (m_device.empty() || m_stalled)
        return;
    const qint64 wait = m_device.back().doneNs - nowNs();
    // Rounded up: 1,200,000 ns becomes 2 ms, since a wake-up at 1 ms would find the last character
    // unfinished.
    m_wireTimer.start(int(std::max<qint64>(0, (wait + 999999) / 1000000)));
}

qint64 FakeLine::characterNs() const {
    if (std::isinf(charactersPerSecond))
        return 0;
    if (charactersPerSecond <= 0)
        return m_settings.characterTimeNs();
    // Rounded up to whole nanoseconds: 960 characters a second gives 1,041,667 ns.
    return qint64(std::ceil(1e9 / charactersPerSecond));
}

qint64 FakeLine::characterTimeNs(const LineSettings &settings) const {
    return std::isinf(charactersPerSecond) ? 0 : settings.characterTimeNs();
}

bool FakeLine::open(const LineAddress &address, const LineSettings &settings) {
    if (m_gone) {
        m_openError = {OpenError::Reason::NotFound, QStringLiteral("No such file or directory")};
        return false;
    }
    // Not cleared here, so opens go on failing until the caller resets the reason.
    if (nextOpenError.reason != OpenError::Reason::None) {
        m_openError = nextOpenError;
        return false;
    }
    m_openError = {};
    m_open = true;
    m_failed = false;
    m_failureText.clear();
    m_settings = settings;
    ++m_opens;
    if (onOpen)
        onOpen(address.text, settings);
    return true;
}

void FakeLine::close() {
    // Like a driver: what was never taken is dropped, what the device holds goes out.
    const bool wasOpen = m_open;
    // Cleared before the hook runs, so onClose already sees a closed line.
    m_open = false;
    m_pending.clear();
    m_pendingSinceNs.clear();
    m_input.clear();
    m_arriving.clear();
    // m_wireTimer is left running: the characters still in m_device need it to reach onWire on
    // time.
    m_takeTimer.stop();
    m_arriveTimer.stop();
    if (wasOpen && onClose)
        onClose();
}

bool FakeLine::configure(const LineSettings &settings) {
    // Characters already in m_device keep their finish times; the new settings count from the next
    // take().
    m_settings = settings;
    return true;
}

void FakeLine::write(QByteArrayView bytes) {
    if (!m_open || m_failed)
        return;
    QByteArray taken = bytes.toByteArray();
    // With 10 bytes written so far, a write of 5 and failAtByte 12, the test holds and the write
    // is cut to 2 bytes. The default of -1 is below any total and does not match.
    const bool failing = failAtByte >= m_writtenTotal && failAtByte < m_writtenTotal + bytes.size();
    if (failing) {
        taken.truncate(failAtByte - m_writtenTotal);
        failAtByte = -1;
    }
    if (onWrite && !taken.isEmpty())
        onWrite(taken);
    m_writtenTotal += taken.size();
    // Accepted, but gone with the failure that is on its way.
    if (m_failing)
        return;
    m_pending.append(taken);
    // One due time per pending byte, the delay included. This queue and m_pending must stay the
    // same length, as take() indexes both together.
    m_pendingSinceNs.insert(m_pendingSinceNs.end(), size_t(taken.size()), nowNs() + takeDelayNs);
    if (failing) {
        fail(false);
        return;
    }
    if (failAfterByte >= m_writtenTotal - taken.size() && failAfterByte < m_writtenTotal) {
        // The total already includes this write: at 15 with failAfterByte 12, the last 3 bytes go
        // and numbers 10 and 11 stay pending.
        m_pending.truncate(m_pending.size() - (m_writtenTotal - failAfterByte));
        m_pendingSinceNs.resize(size_t(m_pending.size()));
        failAfterByte = -1;
        m_failing = true;
        // Deferred so that write() returns normally first; a close() or another failure before
        // then makes this do nothing.
        QTimer::singleShot(0, this, [this] {
            m_failing = false;
            if (m_open && !m_failed)
                fail(false);
        });
    }
    // Restarting a running timer would put take() off with each write; take() rearms itself for
    // what is left.
    if (!m_takeTimer.isActive())
        m_takeTimer.start(int((takeDelayNs + 999999) / 1000000));
}

void FakeLine::take() {
    if (!m_open || m_failed)
        return;
    // Characters that have finished leave the device first, or the room would be counted too
    // small.
    advance();
    const qsizetype room = std::max<qsizetype>(0, transmitBuffer - qsizetype(m_device.size()));
    qsizetype due = 0;
    while (due < m_pending.size() && m_pendingSinceNs[size_t(due)] <= nowNs())
        ++due;
    const qsizetype n = std::min(room, due);
    if (n > 0) {
        const qint64 each = characterNs();
        // At 1000 characters a second, three bytes due at 5 ms on an idle wire finish at 6, 7 and
        // 8 ms. On a busy wire they follow the previous finish time instead.
        for (qsizetype i = 0; i < n; ++i) {
            // A UART starts on a character as soon as the write hands it over; this device takes what was
            // written one turn of the event loop later, but the wire runs from the write.
            m_lastDoneNs = std::max(m_lastDoneNs, m_pendingSinceNs[size_t(i)]) + each;
            m_device.push_back({m_pending.at(i), m_lastDoneNs});
        }
        m_pending.remove(0, n);
        m_pendingSinceNs.erase(m_pendingSinceNs.begin(), m_pendingSinceNs.begin() + n);
        // At the Instant rate the characters just taken are finished already and go to the wire
        // here.
        advance();
        armWireTimer();
        // Comes after the queues are updated, because a slot may write or close the line; that is
        // why m_open is tested again below.
        emit bytesWritten(n);
    }
    if (!m_pending.isEmpty() && m_open) {
        // Room comes when the oldest character leaves the wire; a late device takes the rest when due.
        qint64 wait = m_device.empty() || m_stalled ? 1000000 : m_device.front().doneNs - nowNs();
        // Everything due was taken, so the rest waits for its due time and not for room.
        if (n == due)
            wait = m_pendingSinceNs.front() - nowNs();
        m_takeTimer.start(int(std::max<qint64>(1, wait / 1000000 + 1)));
    }
}

void FakeLine::advance() {
    if (m_stalled)
        return;
    const qint64 now = nowNs();
    while (!m_device.empty() && m_device.front().doneNs <= now) {
        const InFlight c = m_device.front();
        // Taken off the queue before the hook, which may call wire() or deviceQueue() and so enter
        // advance() again.
        m_device.pop_front();
        m_wire.append(c.byte);
        m_wireTimes.append(c.doneNs);
        if (onWire)
            onWire(c.byte);
    }
}

void FakeLine::setStalled(bool stalled) {
    if (stalled == m_stalled)
        return;
    if (stalled) {
        // Characters finished before the stall must count as carried, since advance() does nothing
        // once m_stalled is set.
        advance();
        m_stalled = true;
        m_stalledAtNs = nowNs();
        return;
    }
    // The held characters go on from now, as if the pause had not been.
    const qint64 shift = nowNs() - m_stalledAtNs;
    // A character due at 10 ms, held at 8 ms and released at 20 ms, is shifted by 12 ms and
    // finishes at 22 ms: the 2 ms it lacked are kept.
    for (InFlight &c : m_device)
        c.doneNs += shift;
    m_lastDoneNs += shift;
    // Must come before armWireTimer(), which arms nothing while the line is stalled.
    m_stalled = false;
    armWireTimer();
    if (!m_pending.isEmpty() && !m_takeTimer.isActive())
        m_takeTimer.start(0);
}

int FakeLine::deviceQueue() {
    advance();
    return reportsQueue ? int(m_device.size()) : 0;
}

QByteArray FakeLine::wire() {
    advance();
    return m_wire;
}

QList<qint64> FakeLine::wireTimesNs() {
    advance();
    return m_wireTimes;
}

void FakeLine::receive(const QByteArray &bytes) {
    if (!m_open)
        return;
    m_input.append(bytes);
    emit readyRead();
}

void FakeLine::receiveAt(const QByteArray &bytes, qint64 atNs) {
    if (!m_open)
        return;
    // Kept in call order, not sorted: arrive() stops at the first entry not yet due, so calls need
    // ascending times.
    m_arriving.push_back({atNs, bytes});
    if (!m_arriveTimer.isActive())
        m_arriveTimer.start(int(std::max<qint64>(0, (m_arriving.front().atNs - nowNs() + 999999) / 1000000)));
}

// Const so that bytesAvailable() can call it; the two queues it changes are mutable for this.
void FakeLine::arrive() const {
    while (!m_arriving.empty() && m_arriving.front().atNs <= nowNs()) {
        m_input.append(m_arriving.front().bytes);
        m_arriving.pop_front();
    }
}

qint64 FakeLine::bytesAvailable() const {
    arrive();
    return m_input.size();
}

QByteArray FakeLine::read(qint64 maxSize) {
    arrive();
    const QByteArray out = m_input.left(maxSize);
    m_input.remove(0, out.size());
    return out;
}

void FakeLine::fail(bool gone) {
    m_gone = gone;
    // m_open stays set until close(), but write() and take() now do nothing. What m_device holds
    // still goes out.
    m_failed = true;
    m_failureText =
        gone ? QStringLiteral("the device was disconnected") : QStringLiteral("Input/output error");
    m_pending.clear();
    m_pendingSinceNs.clear();
    emit failed();
}
