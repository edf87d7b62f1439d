// The processors a run may use on Linux.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/processors.h"

namespace chronfold::platform {

unsigned usable_processors() {
    unsigned count = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        count = static_cast<unsigned>(CPU_COUNT(&set));
    }
    // cgroup v2: "max 100000", or the quota and the period in microseconds.
    if (const int fd = ::open("/sys/fs/cgroup/cpu.max", O_RDONLY | O_CLOEXEC); fd >= 0) {
        char text[64] = {};
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        long quota = 0, period = 0;
        if (n > 0 && std::sscanf(text, "%ld %ld", &quota, &period) == 2 && quota > 0 &&
            period > 0) {
            const auto allowed = static_cast<unsigned>((quota + period - 1) / period);
            if (count == 0 || allowed < count) count = allowed;
        }
    }
    if (count == 0) count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

void keep_off_this_processor(std::thread& helper) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int here = ::sched_getcpu();
    if (here < 0 || here >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof set, &set) != 0 ||
        !CPU_ISSET(here, &set) || CPU_COUNT(&set) < 2) {
        return;
    }
    CPU_CLR(here, &set);
    // A helper that has finished already, or a refusal, leaves things as they were.
    ::pthread_setaffinity_np(helper.native_handle(), sizeof set, &set);
}

}  // namespace chronfold::platform
