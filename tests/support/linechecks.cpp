/*
 * Turns raised Failures into values, counts open descriptors and feeds bytes to an MSComm while
 * its events keep running. streamThrough() passes each Output through failureOf(), so the first
 * failure ends its event loop and becomes the result.
 */
#include "linechecks.h"

#include "mscomm.h"
#include "upload.h"

#include <QEventLoop>
#include <QTimer>
#include <dirent.h>

std::optional<Failure> failureOf(const std::function<void()> &action) {
    try {
        action();
    } catch (const Failure &failure) {
        return failure;
    }
    return std::nullopt;
}

int openFdCount() {
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    return count - 1; // the listing's own descriptor
}

// pty is declared before map, so the slave path exists when the map text is built, for example
// 1=/dev/pts/4.
MappedPty::MappedPty(int port) : map(QStringLiteral("%1=%2").arg(port).arg(pty.slavePath())) {}

std::optional<Failure> streamThrough(MSComm &comm, const QByteArray &bytes, int timeoutMs,
                                     const std::function<void()> &afterEach) {
    qsizetype next = 0;
    std::optional<Failure> failure;
    QEventLoop loop;
    const auto pump = [&] {
        while (next < bytes.size()) {
            // A full queue is waited out only while the line is well. With the line in trouble the
            // character goes to setOutput() anyway, so that a failure it raises ends the run at
            // once.
            if (comm.OutBufferCount() >= MSComm::OutBufferSize && !comm.lineInTrouble()) {
                comm.notifyOutBufferAtMost(MSComm::OutBufferSize - Upload::RefillChunk);
                return;
            }
            failure = failureOf([&] { comm.setOutput(QString(QLatin1Char(bytes.at(next)))); });
            if (failure) {
                loop.quit();
                return;
            }
            ++next;
            if (afterEach)
                afterEach();
        }
        loop.quit();
    };
    const QMetaObject::Connection woken = QObject::connect(&comm, &MSComm::OutBufferLow, &loop, pump);
    // Started from inside the loop: a quit() before exec() would be lost, and short input can
    // finish in the first pump.
    QTimer::singleShot(0, &loop, pump);
    QTimer::singleShot(timeoutMs, &loop, [&] {
        failure =
            Failure(0, QStringLiteral("timed out after %1 of %2 characters").arg(next).arg(bytes.size()));
        loop.quit();
    });
    loop.exec();
    QObject::disconnect(woken);
    comm.cancelOutBufferNotice();
    return failure;
}
