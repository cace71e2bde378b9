#include "platform/writebehind.h"

#include <fcntl.h>
#include <unistd.h>

namespace zarn {

namespace {

void StartWriting(int fd, uint64_t from, uint64_t to) {
    if (to > from)
        sync_file_range(fd, static_cast<off64_t>(from), static_cast<off64_t>(to - from), SYNC_FILE_RANGE_WRITE);
}

// Waits for what is still being written of the range, then lets the cache
// forget it.
void Drop(int fd, uint64_t from, uint64_t to) {
    if (to <= from) return;
    sync_file_range(fd, static_cast<off64_t>(from), static_cast<off64_t>(to - from), SYNC_FILE_RANGE_WAIT_BEFORE);
    posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
}

}  // namespace

void WriteBehind::Open(int fd, uint64_t size) {
    fd_ = fd;
    // What the file held before is not ours to push or drop.
    dropped_ = previous_ = started_ = size;
}

void WriteBehind::Advance(uint64_t size) {
    if (fd_ < 0 || size <= started_) return;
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
    if (size > previous_) {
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

}  // namespace zarn
