// zarn-measure: runs one command and reports its wall time and peak resident
// memory, the two numbers the benchmark table needs (GNU time is not at hand
// on every machine).
//
//   zarn-measure RESULT-FILE COMMAND [ARGS...]
//
// The command keeps this process's standard streams. RESULT-FILE receives one
// line "wall_seconds max_rss_kib exit_status cpu_seconds" (user plus system
// time of the command and the children it waited for); the exit status is
// also ours.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "Usage: zarn-measure RESULT-FILE COMMAND [ARGS...]\n");
        return 2;
    }
    FILE* result = std::fopen(argv[1], "w");
    if (result == nullptr) {
        std::fprintf(stderr, "zarn-measure: cannot write %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }

    const double started = Now();
    pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "zarn-measure: fork: %s\n", std::strerror(errno));
        return 2;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        std::fprintf(stderr, "zarn-measure: cannot run %s: %s\n", argv[2], std::strerror(errno));
        _exit(127);
    }

    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "zarn-measure: wait4: %s\n", std::strerror(errno));
            return 2;
        }
    }
    const double wall = Now() - started;
    const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    // ru_maxrss is in KiB on Linux.
    std::fprintf(result, "%.3f %ld %d %.3f\n", wall, usage.ru_maxrss, exitStatus,
                 seconds(usage.ru_utime) + seconds(usage.ru_stime));
    std::fclose(result);
    return exitStatus;
}
