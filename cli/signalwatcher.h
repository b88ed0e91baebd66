#pragma once

#include <QObject>
#include <QtGlobal>
#include <csignal>

class QSocketNotifier;

// SIGINT, SIGTERM and SIGHUP, delivered as a Qt signal from the event loop. The handler only writes the
// signal's number into a pipe; nothing else is safe inside it. One watcher at a time; the signals' old
// handlers come back when it goes.
class SignalWatcher : public QObject {
    Q_OBJECT

public:
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

    bool isValid() const { return m_notifier != nullptr; }

signals:
    void interrupted(int signalNumber);

private:
    void readPipe();

    QSocketNotifier *m_notifier = nullptr;
#ifdef Q_OS_UNIX
    struct sigaction m_oldInt {};
    struct sigaction m_oldTerm {};
    struct sigaction m_oldHup {};
#endif
};
