/*
 * Pairs a timer, which only wakes the object, with an elapsed clock that decides whether the wait
 * is over.
 */
#include "delayms.h"

#include <algorithm>

DelayMs::DelayMs(QObject *parent) : QObject(parent) {
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &DelayMs::check);
}

void DelayMs::start(qint32 milliseconds, qint64 extraNs) {
    // Negative arguments count as zero. For 5 ms this holds 5,000,000 ns and the timer is set to
    // 6.
    m_waitNs = qint64(std::max<qint32>(0, milliseconds)) * 1000000 + std::max<qint64>(0, extraNs);
    m_clock.start();
    m_timer.start(int(m_waitNs / 1000000 + 1));
}

void DelayMs::stop() {
    m_timer.stop();
}

qint64 DelayMs::remainingMs() const {
    if (!m_timer.isActive())
        return -1;
    // Rounds up, so 1 ns left still reads as 1 ms.
    return std::max<qint64>(0, (m_waitNs - m_clock.nsecsElapsed() + 999999) / 1000000);
}

void DelayMs::check() {
    // A timer may fire a little early; the wait lasts more than asked, as the instrument expects.
    const qint64 elapsedNs = m_clock.nsecsElapsed();
    // Equal isn't enough: the wait must be exceeded.
    if (elapsedNs <= m_waitNs) {
        m_timer.start(int((m_waitNs - elapsedNs) / 1000000 + 1));
        return;
    }
    emit done();
}
