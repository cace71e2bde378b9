/*
 * Adapts the archive reader's note callback to a thread's run log, carrying the thread's
 * ThreadContext through the log's untyped context pointer.
 */
#include "engine/archivelog.h"

#include "engine/threadcontext.h"

namespace zarn {
namespace {

void NoteToThreadLog(void* context, const char* text) {
    ThreadContext& ctx = *static_cast<ThreadContext*>(context);
    ctx.Log("Processing Thread[%d] %s", ctx.threadIndex, text);
}

}  // namespace

unzArchiveLog ArchiveLogOf(ThreadContext& ctx) {
    unzArchiveLog log;
    log.note = &NoteToThreadLog;
    log.context = &ctx;
    return log;
}

}  // namespace zarn
