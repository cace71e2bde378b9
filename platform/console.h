// The console of a program without a window: interrupts from the user, the
// one self-updating status line, and standard output handed over to a stream
// of lines.
#pragma once

#include <cstddef>

namespace zarn {

// From now on an interrupt (Ctrl-C, a termination request, or the console
// window being closed) is counted instead of ending the program; a second
// one ends the process at once with `secondInterruptStatus`.
void CatchInterrupts(int secondInterruptStatus);

// Interrupts counted so far; read from any thread.
int InterruptCount();

// Whether standard error is a terminal that understands the escape sequences
// of the status line (carriage return, erase to the end of the line).
bool StatusLineTerminal();

// The width of the terminal at standard error in columns; 80 when unknown.
int StatusLineWidth();

// Writes all of `data` to descriptor `fd`; false with `error` set to an errno
// value, EPIPE when the reader has gone away.
bool WriteAll(int fd, const char* data, size_t length, int& error, size_t* written = nullptr);

}  // namespace zarn
