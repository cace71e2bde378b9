/*
 * Linux versions of the process setup and processor count: closed standard descriptors are
 * reopened on /dev/null, SIGPIPE is ignored through sigaction, and the processor count comes from
 * the affinity mask, falling back to sysconf.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

namespace zarn {

void PrepareProcess() {
    for (int fd = 0; fd <= 2; ++fd) {
        // F_GETFD fails only on a closed descriptor, so descriptors that are already open are left
        // alone.
        if (::fcntl(fd, F_GETFD) != -1) continue;
        // The lowest free number is taken, which is `fd` itself.
        int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

int UsableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // When the affinity mask cannot be read, the count of online processors is used instead, and a
    // non-positive answer becomes 1.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace zarn
