#include "delayms.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

void letEventsThrough(qint32 milliseconds) {
    // The timer bounds the wait: WaitForMoreEvents would otherwise sleep until something happens.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(qMax(0, milliseconds));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void DelayMs(qint32 milliseconds) {
    QElapsedTimer clock;
    clock.start();
    do {
        letEventsThrough(qint32(qMax<qint64>(1, qint64(milliseconds) + 1 - clock.elapsed())));
    } while (clock.elapsed() <= milliseconds);
}
