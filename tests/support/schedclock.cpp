/*
 * Parses the kernel's schedstat files into run and wait times in nanoseconds. now() reads the
 * calling thread's file, while waitedNsOf() adds up the waits over the task folders of another
 * process. A file that cannot be opened or parsed yields zeros, not an error.
 */
#include "schedclock.h"

#include <QDir>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace SchedClock {

namespace {

Sample readSample(const char *path) {
    Sample sample;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return sample;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return sample;
    text[n] = '\0';
    long long run = 0, wait = 0;
    if (std::sscanf(text, "%lld %lld", &run, &wait) == 2) {
        sample.runNs = run;
        sample.waitNs = wait;
    }
    return sample;
}

} // namespace

Sample now() {
    return readSample("/proc/thread-self/schedstat");
}

qint64 waitedNsOf(qint64 pid) {
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    qint64 waited = 0;
    // A thread that has ended has no folder here, so its waiting leaves the sum and the total can
    // drop between calls.
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray path =
            QFile::encodeName(tasks + QLatin1Char('/') + task + QStringLiteral("/schedstat"));
        waited += readSample(path.constData()).waitNs;
    }
    return waited;
}

} // namespace SchedClock
