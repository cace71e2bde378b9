// What a front end may ask of a run beyond the dialog's settings: a window of
// message times, a device filter, a sink for the kept lines, progress counters
// and per-device, per-archive and per-output-file counts. Left at their
// defaults, a run is exactly the dialog's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "output/destination.h"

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

// A Nugget File a run took from an archive, as its local header describes it.
struct NuggetFileReport {
    enum class Status { Exported, OutsideDays, Failed };
    int64_t offset = 0;  // of its local header in the archive
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint32_t crc = 0;
    Status status = Status::Exported;
};

inline const char* NuggetFileStatusName(NuggetFileReport::Status status) {
    switch (status) {
        case NuggetFileReport::Status::Exported: return "exported";
        case NuggetFileReport::Status::OutsideDays: return "outsideDays";
        case NuggetFileReport::Status::Failed: return "failed";
    }
    return "failed";
}

struct ArchiveReport {
    std::string path;
    int64_t messagesRead = 0;
    int64_t messagesKept = 0;
    int32_t nuggetFiles = 0;
    int64_t errors = 0;
    int64_t bytes = 0;  // the archive file's size
    // The Nugget Files this run exported, left out by the day filter or
    // failed on, in archive order; those an earlier incremental run exported
    // are not listed. Filled only when reports are collected.
    std::vector<NuggetFileReport> nuggetFileList;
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

// What an error line of a run is about. Every error the engine logs is
// counted under one of these, so that the run's outcome (its ending, exit
// status, summary) comes from the counts and never from the log's text.
enum class ErrorKind : int {
    Walk,            // a folder that cannot be searched, a path too deep or invalid
    ArchiveOpen,     // an archive that cannot be opened or has an invalid name
    NuggetFileOpen,  // a Nugget File, its header or text header that cannot be read
    RecordRead,      // the records of a Nugget File could not be read whole
    CrcMismatch,     // a Nugget File's data do not match its CRC-32
    Regex,           // the matcher gave up on a message
    OutputOpen,      // an output file that cannot be opened
    OutputWrite,     // lines that could not be written
    OutputCutBack,   // an output file that could not be cut back
    State,           // the incremental state could not be committed
    Forward,         // lines that could not be forwarded to a receiver
    Other,
};
inline constexpr int kErrorKinds = static_cast<int>(ErrorKind::Other) + 1;

// The kind's name in summaries.
inline const char* ErrorKindName(ErrorKind kind) {
    static constexpr const char* names[kErrorKinds] = {
        "walk",           "archiveOpen", "nuggetFileOpen", "recordRead", "crcMismatch", "regex",
        "outputOpen",     "outputWrite", "outputCutBack",  "state",      "forward",     "other"};
    int index = static_cast<int>(kind);
    return index >= 0 && index < kErrorKinds ? names[index] : "other";
}

// The errors of a run, counted by kind as they are logged, with the texts of
// the first few. Safe from any thread.
class RunOutcome {
public:
    static constexpr size_t kKeptTexts = 5;

    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& count : counts_) count.store(0, std::memory_order_relaxed);
        firstTexts_.clear();
    }
    void Count(ErrorKind kind, const char* text) {
        int index = static_cast<int>(kind);
        if (index < 0 || index >= kErrorKinds) index = static_cast<int>(ErrorKind::Other);
        counts_[index].fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(mutex_);
        if (firstTexts_.size() < kKeptTexts) firstTexts_.emplace_back(text != nullptr ? text : "");
    }
    int64_t Errors(ErrorKind kind) const { return counts_[static_cast<int>(kind)].load(std::memory_order_relaxed); }
    int64_t Errors() const {
        int64_t total = 0;
        for (const auto& count : counts_) total += count.load(std::memory_order_relaxed);
        return total;
    }
    std::vector<std::string> FirstTexts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return firstTexts_;
    }

private:
    std::atomic<int64_t> counts_[kErrorKinds] = {};
    mutable std::mutex mutex_;
    std::vector<std::string> firstTexts_;
};

// One Processing Thread's progress: written by that thread only, read by the
// run's thread, both without a lock.
struct alignas(64) ThreadProgress {
    std::atomic<int64_t> archiveBytesDone{0};
    std::atomic<int64_t> messagesRead{0};
};

}  // namespace zarn
