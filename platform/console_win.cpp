#include "platform/console.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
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

int StatusLineWidth() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) {
        int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) return columns;
    }
    return 80;
}

// Straight to the handle: the lines leave byte for byte as in the output
// files, without the run-time library's text-mode CR before each LF.
bool WriteAll(int fd, const char* data, size_t length, int& error, size_t* bytesWritten) {
    HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) {
        error = EBADF;
        return false;
    }
    size_t done = 0;
    if (bytesWritten != nullptr) *bytesWritten = 0;
    while (done < length) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(length - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle, data + done, chunk, &written, nullptr)) {
            // A pipe whose reader has gone answers "being closed", "broken"
            // or (named pipes, and Wine for any) "not connected".
            DWORD code = ::GetLastError();
            bool gone = code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED;
            error = gone ? EPIPE : code == ERROR_DISK_FULL ? ENOSPC : EIO;
            return false;
        }
        if (written == 0) {
            error = EIO;
            return false;
        }
        done += written;
        if (bytesWritten != nullptr) *bytesWritten = done;
    }
    return true;
}

}  // namespace zarn
