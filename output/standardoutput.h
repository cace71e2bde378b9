// Kept lines to standard output (or another open descriptor): whole blocks
// from the Processing Threads, one block at a time, counted as the reader
// takes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "output/destination.h"

namespace zarn {

class StandardOutputSink final : public LineSink {
public:
    explicit StandardOutputSink(int fd) : fd_(fd) {}
    bool Write(const char* data, size_t length) override;
    // Counts the member's lines once the reader took all of it.
    bool WriteMember(const char* data, size_t length, uint64_t lines) override;
    // The reader went away or a write failed: no more lines are taken.
    bool closed() const { return closed_.load(std::memory_order_relaxed); }
    int error();
    uint64_t bytes();
    uint64_t lines();

private:
    // Writes the bytes and counts them; `lines`: how many lines they hold
    // when taken whole, null to count their line feeds as the reader takes them.
    bool Take(const char* data, size_t length, const uint64_t* lines);

    int fd_;
    std::mutex mutex_;
    std::atomic<bool> closed_{false};
    int error_ = 0;
    uint64_t bytes_ = 0;
    uint64_t lines_ = 0;
};

}  // namespace zarn
