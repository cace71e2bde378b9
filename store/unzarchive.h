// Reader of Nugget Archive Files: an optional 16-byte archive header with a
// Jump Table, then a plain run of ZIP local member headers, each followed by
// its data. Members are walked strictly forward; no central directory is read.
// One handle, one cursor, one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarn {
class FileSystem;
}

// Result codes. Reads also pass zlib's Z_STREAM_ERROR (-2), Z_DATA_ERROR (-3),
// Z_MEM_ERROR (-4) and Z_BUF_ERROR (-5) through.
inline constexpr int UNZ_OK = 0;
inline constexpr int UNZ_ERRNO = -1;
inline constexpr int UNZ_END_OF_LIST_OF_MEMBER = -100;
inline constexpr int UNZ_PARAMERROR = -102;
inline constexpr int UNZ_CRCERROR = -105;
// The file holds no more than the start of an archive whose first member is
// not yet written to its end: an archive still being created.
inline constexpr int UNZ_UNFINISHED = -106;

inline constexpr uint32_t kArchiveSignature = 0x04004B50;  // bytes 50 4B 00 04
inline constexpr uint32_t kMemberSignature = 0x04034B50;   // bytes 50 4B 03 04
inline constexpr uint32_t kJumpTableCapacity = 1440;       // entries kept in the handle
inline constexpr size_t kLocalHeaderSize = 30;
inline constexpr size_t kMemberInputBufferSize = 16384;  // compressed bytes fetched per refill
// Deflated members up to this uncompressed size are inflated in one call into
// a buffer of the handle, which is several times faster than streaming; larger
// members, and any member the one-call path cannot take whole, are streamed.
inline constexpr uint32_t kDefaultWholeMemberLimit = 4u << 20;

// The local-header fields of one member, each widened to 32 bits.
struct unzMemberInfo {
    uint32_t versionNeeded = 0;
    uint32_t flags = 0;
    uint32_t compressionMethod = 0;
    uint32_t dosDate = 0;
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint32_t nameLength = 0;
    uint32_t extraLength = 0;
};

struct unzArchive;

// Where an archive's diagnostics go (a refused open, a locked range waited
// on, a failed read): each is one line of text without a line end, handed to
// `note` with `context` on the thread that uses the archive. Without a
// `note` they go nowhere; the reader itself prints nothing.
struct unzArchiveLog {
    void (*note)(void* context, const char* text) = nullptr;
    void* context = nullptr;
};

// Opens an archive with its first member current, or returns null. The plain
// form uses the operating system's files. The handle keeps `log` until it is
// closed.
unzArchive* unzOpen(const char* path);
unzArchive* unzOpen2(const char* path, zarn::FileSystem& fileSystem, unzArchiveLog log = {});
// unzOpen2 that says why it returned null: `result` receives UNZ_OK with a
// handle, UNZ_UNFINISHED (then `name` receives the first member's name as far
// as it is written, as unzGetCurrentMemberInfo gives names; empty before its
// header is whole), or UNZ_ERRNO for every other failure. Only bytes below the
// size the file had when looked at are judged, so a writer appending meanwhile
// changes nothing. `result` and `name` may be null.
unzArchive* unzOpen3(const char* path, zarn::FileSystem& fileSystem, int* result, char* name, size_t nameSize,
                     unzArchiveLog log = {});

int unzGoToFirstMember(unzArchive* archive);
int unzGoToNextMember(unzArchive* archive);
// The current-member flag: 1 when the current member's header was read.
int unzHasCurrentMember(const unzArchive* archive);

// Reads the current member's local header again. `info`, `position` and `name`
// may each be null. A name shorter than `nameSize` is zero-terminated; a
// longer one fills `nameSize` bytes without a terminator.
int unzGetCurrentMemberInfo(unzArchive* archive, unzMemberInfo* info, int64_t* position,
                            char* name, size_t nameSize);

// Closes any open member and opens the current one: UNZ_OK, or zlib's
// Z_MEM_ERROR when its state cannot be allocated.
int unzOpenCurrentMember(unzArchive* archive);
// Up to `length` uncompressed bytes: the count, 0 at the end, or a negative code.
int unzReadCurrentMember(unzArchive* archive, void* buffer, uint32_t length);
// When the open member was inflated in one call: its bytes not yet read, in
// the handle's buffer (the caller may write to them; valid until the member
// is closed), counted as read. UNZ_OK, or UNZ_PARAMERROR with nothing read
// when the member is streamed.
int unzTakeCurrentMemberRest(unzArchive* archive, char** data, uint32_t* length);
// 0, UNZ_CRCERROR for a member read to its end with a wrong CRC-32, or UNZ_PARAMERROR.
int unzCloseCurrentMember(unzArchive* archive);
int unzCloseArchive(unzArchive* archive);

// The archive header's values, for tests and tools: the two uninterpreted
// values, the Jump Table entry count and the file position of the first member.
struct unzArchiveHeaderInfo {
    uint32_t firstValue = 0;
    uint32_t secondValue = 0;
    uint32_t jumpTableCount = 0;
    int64_t firstPosition = 0;
    int64_t fileSize = 0;
};
int unzGetArchiveHeaderInfo(const unzArchive* archive, unzArchiveHeaderInfo* info);

// Sets the largest uncompressed size a member may have to be inflated whole;
// 0 streams every member. Both paths deliver the same bytes and codes.
int unzSetWholeMemberLimit(unzArchive* archive, uint32_t limit);
