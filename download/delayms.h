#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

// The paced wait: a timer on a monotonic clock that fires once more than the asked milliseconds have
// passed. Nothing waits on the call stack; the event loop runs all the while.
class DelayMs : public QObject {
    Q_OBJECT

public:
    explicit DelayMs(QObject *parent = nullptr);

    // Starts a wait of more than `milliseconds`, and `extraNs` more; a running wait is replaced.
    void start(qint32 milliseconds, qint64 extraNs = 0);
    void stop();
    bool isActive() const { return m_timer.isActive(); }
    // What is left of the running wait; -1 when none runs.
    qint64 remainingMs() const;

signals:
    void done();

private:
    void check();

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_waitNs = 0;
};
