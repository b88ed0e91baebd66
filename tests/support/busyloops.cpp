/*
 * Spawns shell processes that spin for the lifetime of the object, keeping the ids of those that
 * started so the destructor can kill and reap exactly those.
 */
#include "busyloops.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

BusyLoops::BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
        char sh[] = "sh";
        char dashC[] = "-c";
        char loop[] = "while :; do :; done";
        char *argv[] = {sh, dashC, loop, nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) == 0)
            m_pids.append(pid);
    }
}

BusyLoops::~BusyLoops() {
    for (const qint64 pid : m_pids) {
        ::kill(pid_t(pid), SIGKILL);
        ::waitpid(pid_t(pid), nullptr, 0);
    }
}
