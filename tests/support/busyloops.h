#pragma once

#include <QList>

// Busy loops beside a benchmark, as a machine busy with something else: each a shell spinning
// `while :; do :; done` in a process of its own, stopped by its process id when this goes.
class BusyLoops {
public:
    explicit BusyLoops(int count);
    ~BusyLoops();
    BusyLoops(const BusyLoops &) = delete;
    BusyLoops &operator=(const BusyLoops &) = delete;

    int count() const { return int(m_pids.size()); }

private:
    QList<qint64> m_pids;
};
