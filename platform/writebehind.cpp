/*
 * Two Linux helpers for large sequential writes. WriteBehind starts writeback of each newly
 * appended range with sync_file_range and drops ranges from the page cache one call later.
 * DirectWriter copies appended bytes into two aligned buffers and hands each full one to a
 * background thread, which writes it with O_DIRECT, falling back to cached writes when the kernel
 * refuses. The two threads share job_, failed_ and error_ under mutex_, while fill_, current_ and
 * offset_ belong to the appending thread.
 */
#include "platform/writebehind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/filesystem.h"

namespace zarn {

namespace {

// SYNC_FILE_RANGE_WRITE starts writeback of the dirty pages in [from, to) without waiting for it
// to finish.
void StartWriting(int fd, uint64_t from, uint64_t to) {
    if (to > from)
        sync_file_range(fd, static_cast<off64_t>(from), static_cast<off64_t>(to - from), SYNC_FILE_RANGE_WRITE);
}

// Waits for what is still being written of the range, then lets the cache
// forget it.
void Drop(int fd, uint64_t from, uint64_t to) {
    if (to <= from) return;
    sync_file_range(fd, static_cast<off64_t>(from), static_cast<off64_t>(to - from), SYNC_FILE_RANGE_WAIT_BEFORE);
    // POSIX_FADV_DONTNEED drops only clean pages, which is why the wait comes first.
    posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
}

}  // namespace

void WriteBehind::Open(int fd, uint64_t size) {
    fd_ = fd;
    // What the file held before is not ours to push or drop.
    dropped_ = previous_ = started_ = size;
}

// Each call starts writing the range appended since the last call, and waits on and drops the
// range started two calls earlier. Opened at 0: Advance(8) starts [0,8); Advance(16) starts
// [8,16); Advance(24) starts [16,24) and drops [0,8).
void WriteBehind::Advance(uint64_t size) {
    if (fd_ < 0 || size <= started_) return;
    // A range left by a previously closed file is dropped before the new work.
    DropRetired();
    StartWriting(fd_, started_, size);
    Drop(fd_, dropped_, previous_);
    dropped_ = previous_;
    previous_ = started_;
    started_ = size;
}

void WriteBehind::Close(uint64_t size) {
    if (fd_ < 0) return;
    DropRetired();
    StartWriting(fd_, started_, size);
    Drop(fd_, dropped_, previous_);
    // The range from previous_ to the end may still be in writeback. A duplicate descriptor keeps
    // it so that the next Advance or Close drops it, without waiting here.
    if (size > previous_) {
        // The duplicate stays valid after the caller closes fd, and F_DUPFD_CLOEXEC keeps it out
        // of child processes.
        retiredFd_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        retiredFrom_ = previous_;
        retiredTo_ = size;
    }
    fd_ = -1;
}

void WriteBehind::DropRetired() {
    if (retiredFd_ < 0) return;
    Drop(retiredFd_, retiredFrom_, retiredTo_);
    close(retiredFd_);
    retiredFd_ = -1;
}

// stop_ is set under the mutex so that Run, waiting on changed_, cannot miss it. Run returns only
// once job_ is null, so a queued buffer is still written before the join.
DirectWriter::~DirectWriter() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    std::free(buffers_[0]);
    std::free(buffers_[1]);
}

bool DirectWriter::Open(FileSystem& fs, int fd, uint64_t& size) {
    // Refuses a negative descriptor and a writer that is already open.
    if (fd < 0 || fd_ >= 0) return false;
    struct stat st {};
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    for (char*& buffer : buffers_) {
        // The buffers are kept after Close and reused by the next Open.
        if (buffer == nullptr) buffer = static_cast<char*>(std::aligned_alloc(kDirectAlignment, kDirectBufferSize));
        if (buffer == nullptr) return false;
    }
    const uint64_t end = static_cast<uint64_t>(st.st_size);
    // Rounds the file end down to the alignment. With an alignment of 4096 and a 10000-byte file,
    // start is 8192 and head is 1808 bytes.
    const uint64_t start = end & ~static_cast<uint64_t>(kDirectAlignment - 1);
    const size_t head = static_cast<size_t>(end - start);
    // The partial last block is written again whole with the first new bytes.
    if (head > 0 && ::pread(fd, buffers_[0], head, static_cast<off_t>(start)) != static_cast<ssize_t>(head))
        return false;
    // O_APPEND is cleared because every write goes to an explicit offset; Close puts it back.
    flags_ = flags & ~(O_DIRECT | O_APPEND);
    // A file system without direct I/O (tmpfs, for one) refuses the flag.
    if (::fcntl(fd, F_SETFL, flags_ | O_DIRECT) != 0) return false;
    // The thread is started once and kept across later Opens; the destructor stops it.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    fs_ = &fs;
    fd_ = fd;
    direct_ = true;
    currentIndex_ = 0;
    current_ = buffers_[0];
    fill_ = head;
    offset_ = start;
    // failed_ and error_ are shared with the writer thread, hence the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = false;
    error_ = 0;
    size = end;
    return true;
}

// Copies into the current buffer and hands it over each time it fills exactly, so the thread only
// ever writes whole buffers at aligned offsets.
void DirectWriter::AppendSpill(const char* data, size_t size) {
    if (fd_ < 0) return;
    while (size > 0) {
        size_t part = std::min(size, kDirectBufferSize - fill_);
        std::memcpy(current_ + fill_, data, part);
        fill_ += part;
        data += part;
        size -= part;
        if (fill_ == kDirectBufferSize) HandOver();
    }
}

void DirectWriter::HandOver() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits until the writer thread has finished the previous buffer, so the buffer about to
        // be filled is never the one being written.
        changed_.wait(lock, [this] { return job_ == nullptr; });
        job_ = current_;
        jobOffset_ = offset_;
    }
    changed_.notify_all();
    // Switches to the other buffer; its offset is one buffer further on, since full buffers follow
    // each other in the file.
    currentIndex_ ^= 1;
    current_ = buffers_[currentIndex_];
    offset_ += kDirectBufferSize;
    fill_ = 0;
}

void DirectWriter::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return job_ != nullptr || stop_; });
        if (job_ == nullptr) return;
        const char* data = job_;
        const uint64_t offset = jobOffset_;
        // After a failure the rest is dropped: no later block may leave a hole.
        if (!failed_) {
            // The lock is released during the write so that the appending thread can keep filling
            // the other buffer.
            lock.unlock();
            int error = 0;
            bool ok = WriteBlocks(data, kDirectBufferSize, offset, error);
            lock.lock();
            if (!ok) NoteFailure(error);
        }
        // job_ is cleared even after a failure, so that HandOver and Flush, which wait on it, can
        // go on.
        job_ = nullptr;
        changed_.notify_all();
    }
}

bool DirectWriter::WriteBlocks(const char* data, size_t size, uint64_t offset, int& error) {
    if (fs_->WriteAt(fd_, data, size, offset, error)) return true;
    // When an O_DIRECT write is refused with EINVAL, direct mode is switched off and the write is
    // retried once through the cache.
    if (!direct_ || error != EINVAL || !SetDirect(false)) return false;
    return fs_->WriteAt(fd_, data, size, offset, error);
}

bool DirectWriter::SetDirect(bool direct) {
    if (::fcntl(fd_, F_SETFL, flags_ | (direct ? O_DIRECT : 0)) != 0) return false;
    direct_ = direct;
    return true;
}

void DirectWriter::NoteFailure(int error) {
    if (failed_) return;
    failed_ = true;
    error_ = error != 0 ? error : EIO;
}

bool DirectWriter::Flush(int& error) {
    if (fd_ < 0) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return job_ == nullptr; });
    // The writer thread is idle: the descriptor is this thread's until the next hand-over.
    const size_t whole = fill_ & ~(kDirectAlignment - 1);
    const size_t tail = fill_ - whole;
    int failure = 0;
    if (!failed_ && whole > 0 && !WriteBlocks(current_, whole, offset_, failure)) NoteFailure(failure);
    if (!failed_ && tail > 0) {
        const bool wasDirect = direct_;
        if (wasDirect && !SetDirect(false)) {
            NoteFailure(errno);
        } else {
            if (!fs_->WriteAt(fd_, current_ + whole, tail, offset_ + whole, failure)) NoteFailure(failure);
            // Direct mode is restored so that later full buffers again bypass the cache.
            if (wasDirect) SetDirect(true);
        }
    }
    // offset_ advances only by the whole blocks. The tail moves to the start of the buffer and is
    // written again together with the bytes that follow it, which keeps every direct write
    // aligned.
    offset_ += whole;
    if (!failed_) {
        std::memmove(current_, current_ + whole, tail);
        fill_ = tail;
        return true;
    }
    // As a stream does, what could not be written is dropped, not tried again.
    fill_ = 0;
    // The first error since the last report is returned and then cleared, so the next Flush starts
    // clean.
    error = error_;
    failed_ = false;
    error_ = 0;
    return false;
}

bool DirectWriter::Close(int& error) {
    if (fd_ < 0) return true;
    bool ok = Flush(error);
    ::fcntl(fd_, F_SETFL, flags_ | O_APPEND);
    fd_ = -1;
    fs_ = nullptr;
    current_ = nullptr;
    fill_ = kDirectBufferSize;
    return ok;
}

}  // namespace zarn
