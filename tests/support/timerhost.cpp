/*
 * Wires a real, precise QTimer to the onTimer1 callback, ignoring ticks while none is set, and
 * switches it on request.
 */
#include "timerhost.h"

#include "hexdownload.h"

TimerHost::TimerHost() {
    Timer1.setInterval(HexDownload::VerdictDelayMs);
    Timer1.setTimerType(Qt::PreciseTimer);
    QObject::connect(&Timer1, &QTimer::timeout, &Timer1, [this] {
        if (onTimer1)
            onTimer1();
    });
}

void TimerHost::setTimer1Enabled(bool enabled) {
    if (enabled)
        Timer1.start();
    else
        Timer1.stop();
}
