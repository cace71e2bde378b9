#include "output/writebehind.h"

#include <fcntl.h>

namespace zarn {

void WriteBehind::Open(int fd, uint64_t size) {
    fd_ = fd;
    // What the file held before is not ours to push or drop.
    started_ = dropped_ = size;
    next_ = size + step_;
}

void WriteBehind::Advance(uint64_t size) {
    if (fd_ < 0 || size <= started_) return;
    // Wait for the previous step only after the new one is on its way, so
    // the disk never idles while this thread waits.
    sync_file_range(fd_, static_cast<off64_t>(started_), static_cast<off64_t>(size - started_),
                    SYNC_FILE_RANGE_WRITE);
    if (started_ > dropped_) {
        sync_file_range(fd_, static_cast<off64_t>(dropped_), static_cast<off64_t>(started_ - dropped_),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        posix_fadvise(fd_, static_cast<off_t>(dropped_), static_cast<off_t>(started_ - dropped_),
                      POSIX_FADV_DONTNEED);
        dropped_ = started_;
    }
    started_ = size;
    next_ = size + step_;
}

void WriteBehind::Close(uint64_t size) {
    if (fd_ >= 0 && size > dropped_) {
        sync_file_range(fd_, static_cast<off64_t>(dropped_), static_cast<off64_t>(size - dropped_),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        posix_fadvise(fd_, static_cast<off_t>(dropped_), static_cast<off_t>(size - dropped_), POSIX_FADV_DONTNEED);
    }
    fd_ = -1;
}

}  // namespace zarn
