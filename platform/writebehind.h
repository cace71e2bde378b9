// Streams an output file to the disk while it is being written, so that an
// export of terabytes does not fill the page cache with its own output.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

namespace zarn {

class FileSystem;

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

// Direct writes: buffers, file offsets and lengths are multiples of this.
inline constexpr size_t kDirectAlignment = 4096;
// Each of a writer's two buffers holds this many bytes.
inline constexpr size_t kDirectBufferSize = 4u << 20;

// Appends to a file past the page cache. Bytes gather in one of two aligned
// buffers while a thread of the writer's own writes the other, full one to
// the file with direct I/O: the appending thread waits for the disk only when
// it fills a buffer before the other is written. The partial last block is
// kept in memory and written whole with the next block, so every direct write
// is aligned; a flush writes it through the page cache meanwhile.
class DirectWriter {
public:
    DirectWriter() = default;
    ~DirectWriter();
    DirectWriter(const DirectWriter&) = delete;
    DirectWriter& operator=(const DirectWriter&) = delete;

    // Takes over the regular file open (for reading and appending) at `fd`,
    // whose writes then go through `fs`, and sets `size` to its size. False,
    // with the file left as it was, where it cannot be written directly.
    bool Open(FileSystem& fs, int fd, uint64_t& size);
    bool Active() const { return fd_ >= 0; }

    void Append(const char* data, size_t size) {
        if (size < kDirectBufferSize - fill_) {
            std::memcpy(current_ + fill_, data, size);
            fill_ += size;
        } else {
            AppendSpill(data, size);
        }
    }
    void Append(char c) { Append(&c, 1); }

    // Puts every byte appended so far into the file at its place. False, with
    // the error of the first failed write, when bytes were lost since the
    // last flush; the failure is then reported and forgotten.
    bool Flush(int& error);
    // Flushes and gives the descriptor back to its stream, appending again.
    bool Close(int& error);

private:
    void AppendSpill(const char* data, size_t size);
    // Hands the full current buffer to the writer thread, goes on in the other.
    void HandOver();
    void Run();
    // Writes whole blocks; a file system that turns down the alignment after
    // all gets them through the page cache instead.
    bool WriteBlocks(const char* data, size_t size, uint64_t offset, int& error);
    bool SetDirect(bool direct);
    void NoteFailure(int error);

    FileSystem* fs_ = nullptr;
    int fd_ = -1;
    int flags_ = 0;       // the descriptor's status flags, O_DIRECT and O_APPEND aside
    bool direct_ = false; // whether the descriptor has O_DIRECT now
    char* buffers_[2] = {nullptr, nullptr};
    int currentIndex_ = 0;
    char* current_ = nullptr;
    size_t fill_ = kDirectBufferSize;  // without a file, every Append spills
    uint64_t offset_ = 0;              // of current_[0] in the file

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Under mutex_: the buffer being written, if any, and the first failure.
    const char* job_ = nullptr;
    uint64_t jobOffset_ = 0;
    bool stop_ = false;
    bool failed_ = false;
    int error_ = 0;
};

}  // namespace zarn
