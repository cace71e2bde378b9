/*
 * Implements the console functions with POSIX signals, isatty, ioctl and write. CatchInterrupts
 * installs OnInterrupt for SIGINT and SIGTERM. The handler and InterruptCount share only the
 * atomic counter and the exit status stored before the handler is installed.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace zarn {

namespace {

// Counted atomically: two interrupts may be taken by two threads at once.
std::atomic<int> gInterrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");
volatile sig_atomic_t gSecondInterruptStatus = 1;

void OnInterrupt(int) {
    // fetch_add returns the count before this interrupt, so the first interrupt is only counted.
    // The second calls _exit, which skips atexit handlers and stream flushing.
    if (gInterrupts.fetch_add(1) > 0) _exit(gSecondInterruptStatus);
}

}  // namespace

void CatchInterrupts(int secondInterruptStatus) {
    gSecondInterruptStatus = secondInterruptStatus;
    // sa_flags stays zero, so there is no SA_RESTART: a blocking call that the handler interrupts
    // fails with EINTR, which WriteAll retries.
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int InterruptCount() { return gInterrupts.load(); }

bool StatusLineTerminal() { return ::isatty(STDERR_FILENO) != 0; }

int StatusLineWidth() {
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

bool WriteAll(int fd, const char* data, size_t length, int& error, size_t* written) {
    size_t done = 0;
    if (written != nullptr) *written = 0;
    while (done < length) {
        ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that reports zero bytes ends with EIO rather than looping forever.
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<size_t>(n);
        if (written != nullptr) *written = done;
    }
    return true;
}

}  // namespace zarn
