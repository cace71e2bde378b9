// The archive reader's diagnostics as lines of a thread's run log.
#pragma once

#include "store/unzarchive.h"

namespace zarn {

class ThreadContext;

// A log for the archives `ctx` opens: each diagnostic becomes the plain line
// "Processing Thread[N] <text>". Plain, not an error: a lock that clears is
// no fault, and a read or open that fails is reported by the walk's own
// ERROR line. `ctx` must outlive the archives opened with it.
unzArchiveLog ArchiveLogOf(ThreadContext& ctx);

}  // namespace zarn
