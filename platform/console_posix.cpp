#include "platform/console.h"

#include <signal.h>
#include <unistd.h>

namespace zarn {

namespace {

volatile sig_atomic_t gInterrupts = 0;
volatile sig_atomic_t gSecondInterruptStatus = 1;

void OnInterrupt(int) {
    if (gInterrupts > 0) _exit(gSecondInterruptStatus);
    gInterrupts = 1;
}

}  // namespace

void CatchInterrupts(int secondInterruptStatus) {
    gSecondInterruptStatus = secondInterruptStatus;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int InterruptCount() { return gInterrupts; }

bool StatusLineTerminal() { return ::isatty(STDERR_FILENO) != 0; }

}  // namespace zarn
