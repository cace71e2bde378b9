// Stream calls whose names differ between C run-time libraries: writes without
// the stream's lock (for a stream that one thread owns) and the descriptor
// beneath a stream.
#pragma once

#include <cstdio>

namespace zarn {

#ifdef _WIN32
// MSVCRT has no unlocked fwrite or fflush; their locks are uncontended here.
inline size_t WriteUnlocked(const void* data, size_t size, size_t count, FILE* stream) {
    return std::fwrite(data, size, count, stream);
}
inline int PutUnlocked(int c, FILE* stream) { return _putc_nolock(c, stream); }
inline int FlushUnlocked(FILE* stream) { return std::fflush(stream); }
inline int StreamDescriptor(FILE* stream) { return _fileno(stream); }
#else
inline size_t WriteUnlocked(const void* data, size_t size, size_t count, FILE* stream) {
    return fwrite_unlocked(data, size, count, stream);
}
inline int PutUnlocked(int c, FILE* stream) { return putc_unlocked(c, stream); }
inline int FlushUnlocked(FILE* stream) { return fflush_unlocked(stream); }
inline int StreamDescriptor(FILE* stream) { return fileno(stream); }
#endif

}  // namespace zarn
