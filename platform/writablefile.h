// A file that one owner appends to. No caller sees a stream or errno: every
// call answers with 0 or the error number of what failed.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace zarn {

class WritableFile {
public:
    virtual ~WritableFile() = default;

    // Appends `size` bytes, which may wait in a buffer until the next Flush.
    // A failed write is also answered by the next Flush or Close, so a caller
    // that appends many times may look only there.
    virtual int Append(const char* data, size_t size) = 0;
    // Hands every byte appended so far to the system; the error of a failed
    // write since the last Flush, which it then forgets.
    virtual int Flush() = 0;
    // Makes durable what Flush handed to the system. The only call that
    // another thread than the one appending may make.
    virtual int Sync() = 0;
    // Flushes, then cuts the file to `size` bytes; appends go on from there.
    virtual int Truncate(uint64_t size) = 0;
    // Flushes and closes; any later call fails.
    virtual int Close() = 0;
    // The bytes in the file, appended ones still in the buffer included.
    virtual uint64_t Size() const = 0;
    // Gathers appended bytes in a buffer of `size` bytes (0: none, each
    // Append goes to the system). Only before the first Append.
    virtual void SetBuffer(size_t size) { (void)size; }
    // Writes `size` bytes at `offset`, over what is there, after a Flush;
    // appends go on at the end. Only files from FileSystem::CreateOrEmpty
    // take it (ENOTSUP).
    virtual int WriteAt(const char* data, size_t size, uint64_t offset) {
        (void)data, (void)size, (void)offset;
        return ENOTSUP;
    }
    // The descriptor beneath the file, for advice to the page cache; -1
    // where there is none.
    virtual int Descriptor() const { return -1; }
    // The descriptor to write at offsets of the caller's own, past the page
    // cache (see DirectWriter); -1 where that is not on.
    virtual int DirectDescriptor() const { return Descriptor(); }
};

// The file of an open stream, which it then owns; `size` is the stream's
// position at the end of the file. `positional`: the stream was not opened
// for appending, and WriteAt may move it.
std::unique_ptr<WritableFile> StreamWritableFile(FILE* stream, uint64_t size, bool positional = false);

}  // namespace zarn
