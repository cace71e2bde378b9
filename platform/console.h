// The console of a program without a window: interrupts from the user and
// the one self-updating status line.
#pragma once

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

}  // namespace zarn
