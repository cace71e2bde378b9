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

// Output files stay on the stream's buffered writes here.
DirectWriter::~DirectWriter() = default;
bool DirectWriter::Open(FileSystem&, int, uint64_t&) { return false; }
void DirectWriter::AppendSpill(const char*, size_t) {}
bool DirectWriter::Flush(int&) { return true; }
bool DirectWriter::Close(int&) { return true; }

}  // namespace zarn
