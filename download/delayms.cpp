#include "delayms.h"

#include <algorithm>

DelayMs::DelayMs(QObject *parent) : QObject(parent) {
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &DelayMs::check);
}

void DelayMs::start(qint32 milliseconds) {
    m_milliseconds = std::max<qint32>(0, milliseconds);
    m_clock.start();
    m_timer.start(m_milliseconds + 1);
}

void DelayMs::stop() {
    m_timer.stop();
}

qint64 DelayMs::remainingMs() const {
    if (!m_timer.isActive())
        return -1;
    return std::max<qint64>(0, m_milliseconds - m_clock.elapsed());
}

void DelayMs::check() {
    // A timer may fire a little early; the wait lasts more than asked, as the instrument expects.
    const qint64 elapsedNs = m_clock.nsecsElapsed();
    if (elapsedNs <= qint64(m_milliseconds) * 1000000) {
        m_timer.start(int((qint64(m_milliseconds) * 1000000 - elapsedNs) / 1000000 + 1));
        return;
    }
    emit done();
}
