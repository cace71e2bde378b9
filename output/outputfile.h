// The output files of a thread: one open file at a time, named after the
// message source, the archive and the thread, split below 4 GB on request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarn {

class ThreadContext;

// Files stop growing at 4 GiB less 16 KiB, so that one more line of at most
// 16 KiB never takes a file past 4 GiB.
inline constexpr uint64_t kOutputFileLimit = 0xFFFFC000ull;
// Opening a file is tried this many times in a row before it fails.
inline constexpr int kOutputOpenAttempts = 6;

// Opens the output file for the given name parts into ctx.outputFile: 0 on
// success, -1 when an input is empty, or the errno of the last failed open.
int OpenOutputFile(ThreadContext& ctx, const char* host, const char* appName, const char* archiveStem);
// Queues a copy for the preview and appends the line and a line feed.
void WriteOutputLine(ThreadContext& ctx, const char* line, size_t length);
void CloseOutputFile(ThreadContext& ctx);

// A name part from archive contents made safe for a file name: separators and
// control characters become '_'.
std::string SanitizeNamePart(const char* part);

}  // namespace zarn
