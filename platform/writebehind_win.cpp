// Windows: the cache manager's lazy writer already streams a growing file to
// the disk and reuses its pages, so nothing is tracked and no step is ever due.
#include "platform/writebehind.h"

namespace zarn {

void WriteBehind::Open(int, uint64_t size) {
    fd_ = -1;
    dropped_ = previous_ = started_ = size;
}

void WriteBehind::Advance(uint64_t) {}

void WriteBehind::Close(uint64_t) {}

void WriteBehind::DropRetired() {}

}  // namespace zarn
