#include "platform/console.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>

namespace zarn {

namespace {

std::atomic<int> gInterrupts{0};
int gSecondInterruptStatus = 1;

// Runs on a thread of its own that the system starts for each event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    if (gInterrupts.fetch_add(1) > 0) std::_Exit(gSecondInterruptStatus);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    // A closing console ends the process as soon as the handler returns (or
    // after the system's grace period of a few seconds), so the handler waits:
    // the run aborts meanwhile and ends the process itself when it is done.
    ::Sleep(INFINITE);
    return TRUE;
}

}  // namespace

void CatchInterrupts(int secondInterruptStatus) {
    gSecondInterruptStatus = secondInterruptStatus;
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int InterruptCount() { return gInterrupts.load(); }

bool StatusLineTerminal() {
    HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    // A console (not a file or pipe) that takes escape sequences once virtual
    // terminal processing is switched on; older consoles refuse it.
    if (error == INVALID_HANDLE_VALUE || error == nullptr || !::GetConsoleMode(error, &mode)) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    return ::SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace zarn
