#include "delayms.h"
#include "schedclock.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <time.h>

namespace {

qint64 cpuTimeNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

class TestDelayMs : public QObject {
    Q_OBJECT

private slots:
    void lastsMoreThanRequested_data();
    void lastsMoreThanRequested();
    void eventsRunWhileItWaits();
    void restartReplacesTheWait();
    void doesNotSpin();
};

void TestDelayMs::lastsMoreThanRequested_data() {
    QTest::addColumn<int>("ms");
    QTest::newRow("0") << 0;
    QTest::newRow("1") << 1;
    QTest::newRow("37") << 37;
    QTest::newRow("500") << 500;
}

void TestDelayMs::lastsMoreThanRequested() {
    QFETCH(int, ms);
    DelayMs delay;
    QSignalSpy done(&delay, &DelayMs::done);
    QElapsedTimer clock; // monotonic
    clock.start();
    qint64 elapsedNs = -1;
    connect(&delay, &DelayMs::done, this, [&] { elapsedNs = clock.nsecsElapsed(); });
    const qint64 waitedBeforeNs = SchedClock::waitedNs();
    delay.start(ms);
    QVERIFY(done.wait(ms + 1000));
    QVERIFY2(elapsedNs > qint64(ms) * 1000000, qPrintable(QString::number(elapsedNs)));
    // Waking up on time, not at some coarse tick long after: less the time the machine kept this thread
    // off a processor.
    const qint64 offNs = SchedClock::waitedNs() - waitedBeforeNs;
    QVERIFY2(elapsedNs - offNs < (qint64(ms) + 60) * 1000000,
             qPrintable(QStringLiteral("%1 ns, %2 ns off a processor").arg(elapsedNs).arg(offNs)));
    QTest::qWait(50);
    QCOMPARE(done.count(), 1);
    QVERIFY(!delay.isActive());
}

void TestDelayMs::eventsRunWhileItWaits() {
    DelayMs delay;
    QSignalSpy done(&delay, &DelayMs::done);
    int ticks = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
    ticker.start(10);
    const qint64 waitedBeforeNs = SchedClock::waitedNs();
    // Nothing waits on the call stack: the caller goes on at once.
    const qint64 startMs = SchedClock::ownMsOf([&] { delay.start(300); });
    QVERIFY2(startMs < 20, qPrintable(QString::number(startMs)));
    QVERIFY(done.wait(1000));
    ticker.stop();
    // A tick every 10 ms, two in three at least, of the time the machine did not keep this thread off a
    // processor (a late timer fires once for the ticks it missed).
    const qint64 offMs = (SchedClock::waitedNs() - waitedBeforeNs) / 1000000;
    const qint64 least = std::max<qint64>(0, 300 - offMs) * 2 / 30;
    QVERIFY2(ticks >= least,
             qPrintable(QStringLiteral("%1 ticks, %2 ms off a processor").arg(ticks).arg(offMs)));
}

void TestDelayMs::restartReplacesTheWait() {
    DelayMs delay;
    QSignalSpy done(&delay, &DelayMs::done);
    delay.start(50);
    delay.start(2000);
    QTest::qWait(120);
    QCOMPARE(done.count(), 0);
    QVERIFY(done.wait(3000));
    delay.start(30);
    delay.stop();
    QTest::qWait(80);
    QCOMPARE(done.count(), 1);
}

void TestDelayMs::doesNotSpin() {
    DelayMs delay;
    QSignalSpy done(&delay, &DelayMs::done);
    QElapsedTimer wall;
    wall.start();
    const qint64 cpuBefore = cpuTimeNs();
    delay.start(1000);
    QVERIFY(done.wait(2000));
    const qint64 cpu = cpuTimeNs() - cpuBefore;
    const qint64 wallNs = wall.nsecsElapsed();
    qInfo("a wait of 1000 ms: wall %lld ms, CPU %.2f ms", wallNs / 1000000, cpu / 1e6);
    QVERIFY2(cpu * 10 < wallNs, qPrintable(QStringLiteral("CPU %1 ns over %2 ns").arg(cpu).arg(wallNs)));
}

QTEST_MAIN(TestDelayMs)
#include "tst_delayms.moc"
