// Streams an output file to the disk while it is being written, so that an
// export of terabytes does not fill the page cache with its own output.
#pragma once

#include <cstdint>

namespace zarn {

// The file is handed to the disk in steps of this many bytes.
inline constexpr uint64_t kWriteBehindStep = 8ull << 20;

// Every `step` bytes the newest range starts its way to the disk, and the
// range two steps back, by then on the disk, leaves the page cache. The cache
// thus holds about three steps of a file, and freshly freed pages are reused
// for the next lines instead of claiming new memory for every byte written.
// The thread waits only for writes started a whole step earlier, which are
// done as a rule. All of it is advice to the kernel: failures are ignored,
// and errors of writing still show where the stream reports them.
class WriteBehind {
public:
    explicit WriteBehind(uint64_t step = kWriteBehindStep) : step_(step) {}
    ~WriteBehind() { DropRetired(); }
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    void SetStep(uint64_t step) { step_ = step; }

    // A file is open at `fd` (negative: nothing to do) with `size` bytes in it.
    void Open(int fd, uint64_t size);
    // Whether `written` (the file's size with everything buffered) calls for
    // a flush of the stream and Advance.
    bool Due(uint64_t written) const { return fd_ >= 0 && written >= started_ + step_; }
    // The file holds `size` bytes, all of them handed to the kernel.
    void Advance(uint64_t size);
    // The file is about to be closed at `size` bytes: the rest starts to the
    // disk, and leaves the cache with the next file's first step (or the next
    // Close, or destruction), when it is on the disk as a rule.
    void Close(uint64_t size);

private:
    void DropRetired();

    int fd_ = -1;
    uint64_t step_;
    uint64_t dropped_ = 0;  // left the cache below this offset
    uint64_t previous_ = 0; // writing to disk started below this offset a step ago
    uint64_t started_ = 0;  // writing to disk started below this offset
    // A closed file's range still in the cache, held by a descriptor of its own.
    int retiredFd_ = -1;
    uint64_t retiredFrom_ = 0;
    uint64_t retiredTo_ = 0;
};

}  // namespace zarn
