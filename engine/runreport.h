// What a front end may ask of a run beyond the dialog's settings: a window of
// message times, a device filter, a sink for the kept lines, progress counters
// and per-device, per-archive and per-output-file counts. Left at their
// defaults, a run is exactly the dialog's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zarn {

// Message times (milliseconds since 1970, UTC) from startMs, inclusive, to
// endMs, exclusive.
struct MessageWindow {
    int64_t startMs = std::numeric_limits<int64_t>::min();
    int64_t endMs = std::numeric_limits<int64_t>::max();
    bool Contains(int64_t timeMs) const { return timeMs >= startMs && timeMs < endMs; }
    bool HasStart() const { return startMs != std::numeric_limits<int64_t>::min(); }
    bool HasEnd() const { return endMs != std::numeric_limits<int64_t>::max(); }
};

// Takes the kept lines instead of the output files. Called by several
// Processing Threads at once, each time with whole lines.
class LineSink {
public:
    virtual ~LineSink() = default;
    // False once the lines can go nowhere; the caller then drops the rest.
    virtual bool Write(const char* data, size_t length) = 0;
};

struct ArchiveReport {
    std::string path;
    int64_t messagesRead = 0;
    int64_t messagesKept = 0;
    int32_t nuggetFiles = 0;
    int64_t errors = 0;
    int64_t bytes = 0;  // the archive file's size
};

struct DeviceReport {
    std::string path;
    int64_t errors = 0;  // those of its archives included
    std::vector<ArchiveReport> archives;
};

// What one run added to one output file.
struct OutputFileReport {
    std::string path;
    uint64_t bytesWritten = 0;
    uint64_t linesWritten = 0;
};

// One Processing Thread's progress: written by that thread only, read by the
// run's thread, both without a lock.
struct alignas(64) ThreadProgress {
    std::atomic<int64_t> archiveBytesDone{0};
    std::atomic<int64_t> messagesRead{0};
};

}  // namespace zarn
