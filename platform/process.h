// What every executable does first: a process started with standard
// descriptors closed, or whose standard error reader goes away, still runs.
// And the processors it may use.
#pragma once

namespace zarn {

// Opens descriptors 0, 1 and 2 on /dev/null where they are closed, so that no
// file the run opens takes their place and receives stray output; ignores
// SIGPIPE, so that a vanished reader of standard error fails a write instead
// of ending the run.
void PrepareProcess();

// The processors this process may run on (its affinity, as a scheduler or
// taskset leaves it); at least 1.
int UsableProcessors();

}  // namespace zarn
