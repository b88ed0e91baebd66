#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

// What the kernel's scheduler says of the calling thread (/proc/thread-self/schedstat): how long it ran
// and how long it waited for a processor while it was ready to run. On a busy machine the second is
// where the time goes that no program can be blamed for, so a check can tell "the program took long"
// from "the machine did not run it".
namespace SchedClock {

struct Sample {
    qint64 runNs = 0;
    qint64 waitNs = 0; // ready to run, not running
};

// 0s where the kernel does not keep the figures.
Sample now();
inline qint64 waitedNs() {
    return now().waitNs;
}

// How long every thread of another process (by its pid) has waited for a processor, as far as the kernel
// says: where a helper process lost its time on a busy machine. 0 where the figures are not kept.
qint64 waitedNsOf(qint64 pid);

// How long a call took, less the time the thread waited for a processor meanwhile: what a bound on "returns
// at once" can hold beside busy loops.
template <typename Call> qint64 ownMsOf(Call &&call) {
    const qint64 waitedBefore = waitedNs();
    QElapsedTimer clock;
    clock.start();
    call();
    return (clock.nsecsElapsed() - (waitedNs() - waitedBefore)) / 1'000'000;
}

} // namespace SchedClock
