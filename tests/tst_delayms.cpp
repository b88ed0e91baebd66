#include "delayms.h"

#include <QElapsedTimer>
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
    void letsEventsThroughWhileWaiting();
    void zeroLetsPendingEventsThroughOnce();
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
    QElapsedTimer clock; // monotonic
    clock.start();
    DelayMs(ms);
    const qint64 elapsedNs = clock.nsecsElapsed();
    QVERIFY2(elapsedNs > qint64(ms) * 1000000, qPrintable(QString::number(elapsedNs)));
    // Waking up on time, not at some coarse tick long after.
    QVERIFY2(elapsedNs < (qint64(ms) + 60) * 1000000, qPrintable(QString::number(elapsedNs)));
}

void TestDelayMs::letsEventsThroughWhileWaiting() {
    QElapsedTimer clock;
    clock.start();
    qint64 singleShotAt = -1;
    qint64 postedAt = -1;
    int ticks = 0;
    QTimer::singleShot(50, [&] { singleShotAt = clock.elapsed(); });
    QMetaObject::invokeMethod(
        this, [&] { postedAt = clock.elapsed(); }, Qt::QueuedConnection);
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
    ticker.start(10);

    DelayMs(300);
    ticker.stop();

    QVERIFY(postedAt >= 0);
    QVERIFY2(postedAt < 20, qPrintable(QString::number(postedAt)));
    QVERIFY(singleShotAt >= 50);
    QVERIFY2(singleShotAt < 100, qPrintable(QString::number(singleShotAt)));
    // Events keep flowing for the whole wait, not once at its start or end.
    QVERIFY2(ticks >= 20, qPrintable(QString::number(ticks)));
}

void TestDelayMs::zeroLetsPendingEventsThroughOnce() {
    int posted = 0;
    QMetaObject::invokeMethod(
        this, [&] { ++posted; }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        this, [&] { ++posted; }, Qt::QueuedConnection);
    DelayMs(0);
    QCOMPARE(posted, 2);
}

void TestDelayMs::doesNotSpin() {
    QElapsedTimer wall;
    wall.start();
    const qint64 cpuBefore = cpuTimeNs();
    DelayMs(1000);
    const qint64 cpu = cpuTimeNs() - cpuBefore;
    const qint64 wallNs = wall.nsecsElapsed();
    qInfo("DelayMs(1000): wall %lld ms, CPU %.2f ms", wallNs / 1000000, cpu / 1e6);
    QVERIFY2(cpu * 10 < wallNs, qPrintable(QStringLiteral("CPU %1 ns over %2 ns").arg(cpu).arg(wallNs)));
}

QTEST_MAIN(TestDelayMs)
#include "tst_delayms.moc"
