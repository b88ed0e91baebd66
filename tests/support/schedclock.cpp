#include "schedclock.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace SchedClock {

Sample now() {
    Sample sample;
    const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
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

} // namespace SchedClock
