#include "store/unzarchive.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/fileerrors.h"
#include "platform/filesystem.h"

using zarn::FileSystem;
using zarn::IsLockError;
using zarn::IsPermanentOpenError;
using zarn::ReadableFile;
using zarn::SeekOrigin;

namespace {

inline constexpr int kOpenAttempts = 600;
inline constexpr int kOpenRetryMs = 10;
inline constexpr int kLockRetries = 60;
inline constexpr int kLockRetryMs = 50;
// A read that leaves one byte outstanding this often in a row is taken as stuck.
inline constexpr int kSpinLimit = 10;
inline constexpr size_t kArchiveHeaderSize = 16;
inline constexpr size_t kJumpTableEntrySize = 8;

}  // namespace

struct unzMemberStream {
    std::unique_ptr<unsigned char[]> inputBuffer;
    z_stream stream{};  // next_in/avail_in are the input pointer and count for every method
    bool inflateReady = false;
    int64_t readPosition = 0;
    uint32_t compressedLeft = 0;
    uint32_t uncompressedLeft = 0;
    uint32_t crc = 0;
    uint32_t expectedCrc = 0;
    uint32_t compressionMethod = 0;
    ReadableFile* file = nullptr;
    // The one-call path: whether it was tried, and the inflated bytes not yet delivered.
    bool wholeTried = false;
    bool whole = false;
    unsigned char* wholeNext = nullptr;
    uint32_t wholeAvail = 0;
    // After a failed one-call attempt: compressed bytes already read, handed
    // to the streaming path refill by refill, and whether the read that
    // fetched them failed after them.
    const unsigned char* preread = nullptr;
    uint32_t prereadLeft = 0;
    bool prereadFailed = false;
    // The member's data ended, whatever the header said its size was.
    bool dataEnded = false;
};

// A byte buffer that grows and is never initialised.
struct ScratchBuffer {
    std::unique_ptr<unsigned char[]> data;
    size_t capacity = 0;

    unsigned char* Reserve(size_t size) {
        if (size > capacity) {
            data.reset(new (std::nothrow) unsigned char[size]);
            capacity = data ? size : 0;
        }
        return data.get();
    }
};

struct unzArchive {
    std::unique_ptr<ReadableFile> file;
    int hasCurrentMember = 0;
    unzMemberInfo currentMember;
    int64_t currentPosition = 0;
    unzMemberStream* openMember = nullptr;
    int64_t firstPosition = 0;
    int64_t fileSize = 0;
    uint32_t firstValue = 0;
    uint32_t secondValue = 0;
    uint32_t jumpTableCount = 0;
    std::string path;
    int64_t jumpTablePosition = 0;
    uint64_t jumpTable[kJumpTableCapacity] = {};
    FileSystem* fileSystem = nullptr;
    unzArchiveLog log;
    uint32_t wholeMemberLimit = kDefaultWholeMemberLimit;
    libdeflate_decompressor* decompressor = nullptr;
    ScratchBuffer wholeInput;
    ScratchBuffer wholeOutput;

    ~unzArchive() {
        if (decompressor != nullptr) libdeflate_free_decompressor(decompressor);
    }
};

namespace {

// One diagnostic to `log`, formatted only when it has somewhere to go. The
// blanks and line ends that end some system error texts are left off.
void Note(const unzArchiveLog& log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Note(const unzArchiveLog& log, const char* format, ...) {
    if (log.note == nullptr) return;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    char small[1024];
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::vector<char> large;
    char* text = small;
    if (length >= static_cast<int>(sizeof small)) {
        large.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(large.data(), large.size(), format, copy);
        text = large.data();
    }
    va_end(copy);
    if (length < 0) return;
    size_t end = static_cast<size_t>(length);
    while (end > 0 && std::strchr(" \t\r\n", text[end - 1]) != nullptr) --end;
    text[end] = '\0';
    log.note(log.context, text);
}

uint32_t Get16(const unsigned char* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }

uint32_t Get32(const unsigned char* p) { return Get16(p) | (Get16(p + 2) << 16); }

uint64_t Get64(const unsigned char* p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }

// Reads `size` bytes at the current position, riding out locked ranges.
// Returns the count (short only at the end of the file) or -1.
int64_t unzlocal_read(FileSystem& fileSystem, const unzArchiveLog& log, ReadableFile& file, void* buffer,
                      size_t size) {
    unsigned char* out = static_cast<unsigned char*>(buffer);
    size_t remaining = size;
    int retries = 0;
    int spins = 0;
    int64_t result = static_cast<int64_t>(size);
    while (remaining > 0) {
        int error = 0;
        int64_t got = file.Read(out + (size - remaining), remaining, error);
        if (got >= 0) {
            if (got == 0) {
                result = static_cast<int64_t>(size - remaining);
                break;
            }
            remaining -= static_cast<size_t>(got);
            spins = remaining == 1 ? spins + 1 : 0;
            if (spins > kSpinLimit) {
                Note(log, "READ FILES SPIN DETECTED COUNT=[%d]", spins);
                result = -1;
                break;
            }
            continue;
        }
        std::string text = fileSystem.ErrorText(error);
        if (IsLockError(error)) {
            if (retries >= kLockRetries) {
                Note(log, "ERROR! unzlocal_read ReadFile ErrorNum=%ld ErrorText=%s", static_cast<long>(error),
                     text.c_str());
                result = -1;
                break;
            }
            Note(log, "RETRY[Count=%d] unzlocal_read ReadFile ErrorNum=%ld ErrorText=%s", retries,
                 static_cast<long>(error), text.c_str());
            fileSystem.Sleep(kLockRetryMs);
            ++retries;
            continue;
        }
        Note(log, "NON-RETRY-ERROR! unzlocal_read ReadFile ErrorNum=%ld ErrorText=%s", static_cast<long>(error),
             text.c_str());
        result = -1;
        break;
    }
    return result;
}

// A 64-bit seek; -1 on failure, with the error number in `error`.
int64_t unzlocal_seek(ReadableFile& file, int64_t position, SeekOrigin origin, int& error) {
    error = 0;
    int64_t result = file.Seek(position, origin, error);
    return result < 0 ? -1 : result;
}

int64_t unzlocal_seek(ReadableFile& file, int64_t position, SeekOrigin origin) {
    int error = 0;
    return unzlocal_seek(file, position, origin, error);
}

int64_t MemberEnd(int64_t position, const unzMemberInfo& info) {
    return position + static_cast<int64_t>(kLocalHeaderSize) + info.nameLength + info.extraLength +
           info.compressedSize;
}

// Reads the header at the archive's current position into its current member.
int ReadCurrentHeader(unzArchive* archive) {
    int result = unzGetCurrentMemberInfo(archive, &archive->currentMember, &archive->currentPosition, nullptr, 0);
    archive->hasCurrentMember = result == UNZ_OK ? 1 : 0;
    return result;
}

// Inflates the open member in one call when it qualifies. On any failure
// nothing is consumed, and the streaming path then delivers exactly what it
// would have, damage included.
void TryWholeMember(unzArchive* archive, unzMemberStream& member) {
    member.wholeTried = true;
    const unzMemberInfo& info = archive->currentMember;
    if (archive->wholeMemberLimit == 0 || info.uncompressedSize == 0 ||
        info.uncompressedSize > archive->wholeMemberLimit || info.compressedSize == 0 ||
        info.compressedSize > archive->wholeMemberLimit)
        return;
    if (archive->decompressor == nullptr) archive->decompressor = libdeflate_alloc_decompressor();
    unsigned char* input = archive->wholeInput.Reserve(info.compressedSize);
    unsigned char* output = archive->wholeOutput.Reserve(info.uncompressedSize);
    if (archive->decompressor == nullptr || input == nullptr || output == nullptr) return;
    // A failed seek here fails the same way when the streaming path repeats it.
    if (unzlocal_seek(*member.file, member.readPosition, SeekOrigin::Begin) == -1) return;
    // Read in the streaming path's refills, so that a locked or failing range
    // costs the same reads and diagnostics. After a failure the streaming path
    // takes the refills read so far, then the failure, reading nothing twice.
    for (uint32_t offset = 0; offset < info.compressedSize; offset += kMemberInputBufferSize) {
        uint32_t want = std::min(static_cast<uint32_t>(kMemberInputBufferSize), info.compressedSize - offset);
        if (unzlocal_read(*archive->fileSystem, archive->log, *member.file, input + offset, want) !=
            static_cast<int64_t>(want)) {
            member.preread = input;
            member.prereadLeft = offset;
            member.prereadFailed = true;
            return;
        }
    }
    size_t used = 0;
    size_t produced = 0;
    // A stream that needs more room than the header says, or is damaged, is
    // left to zlib. So is one whose bytes miss the header's CRC-32: libdeflate
    // accepts some damaged streams that zlib refuses (a code-length repeat
    // running past the code lengths), and zlib's verdict is the reader's.
    const bool inflated = libdeflate_deflate_decompress_ex(archive->decompressor, input, info.compressedSize, output,
                                                           info.uncompressedSize, &used, &produced) == LIBDEFLATE_SUCCESS;
    const uint32_t crc = inflated ? static_cast<uint32_t>(libdeflate_crc32(0, output, produced)) : 0;
    if (!inflated || crc != info.crc) {
        member.preread = input;
        member.prereadLeft = info.compressedSize;
        return;
    }
    member.whole = true;
    member.wholeNext = output;
    member.wholeAvail = static_cast<uint32_t>(produced);
    member.crc = crc;
}

// Whether `bytes` (n of them, at most 4 looked at) begin as `signature` does.
bool StartsAs(const unsigned char* bytes, size_t n, uint32_t signature) {
    for (size_t i = 0; i < n && i < 4; ++i)
        if (bytes[i] != ((signature >> (8 * i)) & 0xFFu)) return false;
    return true;
}

// Whether the file, at the size it has now, is the start of an archive whose
// first member is not yet written to its end: the archive header, its Jump
// Table or the member header cut short, or the member's data running past the
// end. Anything that cannot start an archive is damage, not an unfinished one.
bool StartsUnfinished(FileSystem& fileSystem, const unzArchiveLog& log, ReadableFile& file, char* name,
                      size_t nameSize) {
    int error = 0;
    const int64_t size = unzlocal_seek(file, 0, SeekOrigin::End, error);
    if (size < 0) return false;
    auto readAt = [&](int64_t at, void* to, size_t count) {
        return unzlocal_seek(file, at, SeekOrigin::Begin) != -1 &&
               unzlocal_read(fileSystem, log, file, to, count) == static_cast<int64_t>(count);
    };
    unsigned char head[kArchiveHeaderSize];
    const size_t headSize = static_cast<size_t>(std::min<int64_t>(size, kArchiveHeaderSize));
    if (!readAt(0, head, headSize)) return false;
    int64_t memberAt = 0;
    if (headSize > 0 && StartsAs(head, headSize, kArchiveSignature)) {
        if (headSize < kArchiveHeaderSize) return true;
        memberAt = static_cast<int64_t>(kArchiveHeaderSize + kJumpTableEntrySize * Get32(head + 12));
        if (memberAt >= size) return true;
    }
    unsigned char header[kLocalHeaderSize];
    const size_t headerSize = static_cast<size_t>(std::min<int64_t>(size - memberAt, kLocalHeaderSize));
    if (!readAt(memberAt, header, headerSize) || !StartsAs(header, headerSize, kMemberSignature)) return false;
    if (headerSize < kLocalHeaderSize) return true;
    unzMemberInfo info;
    info.compressedSize = Get32(header + 18);
    info.nameLength = Get16(header + 26);
    info.extraLength = Get16(header + 28);
    // A whole first member means the open failed for another reason.
    if (MemberEnd(memberAt, info) <= size) return false;
    if (name != nullptr && nameSize > 0) {
        const int64_t written = size - memberAt - static_cast<int64_t>(kLocalHeaderSize);
        size_t wanted = std::min<size_t>({info.nameLength, nameSize, static_cast<size_t>(written)});
        if (!readAt(memberAt + static_cast<int64_t>(kLocalHeaderSize), name, wanted)) wanted = 0;
        if (wanted < nameSize) name[wanted] = '\0';
    }
    return true;
}

// Opens the file for reading, trying again while waiting may clear the
// error; null when no attempt yields it.
std::unique_ptr<ReadableFile> OpenWithRetries(FileSystem& fileSystem, const unzArchiveLog& log, const char* path) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        int error = 0;
        std::unique_ptr<ReadableFile> file = fileSystem.OpenShared(path, error);
        if (file) return file;
        Note(log, "Error unzOpen CreateFile [%s]:%ld %s", path, static_cast<long>(error),
             fileSystem.ErrorText(error).c_str());
        if (IsPermanentOpenError(error)) return nullptr;
        fileSystem.Sleep(kOpenRetryMs);
    }
    return nullptr;
}

// What the start of a file says: the archive header's values and the Jump
// Table entries the handle keeps, or none of them; where the first member
// lies; and the file's size.
struct ArchiveStart {
    uint32_t firstValue = 0;
    uint32_t secondValue = 0;
    uint32_t jumpTableCount = 0;
    int64_t jumpTablePosition = 0;
    int64_t firstPosition = 0;
    int64_t fileSize = 0;
    std::vector<unsigned char> table;
};

enum class StartResult {
    Read,
    Refused,  // the archive header or Jump Table is cut short: perhaps still being written
    Failed,
};

// Reads the archive header and Jump Table when the file begins with one, and
// finds the file's size.
StartResult ReadArchiveStart(FileSystem& fileSystem, const unzArchiveLog& log, ReadableFile& file, const char* path,
                             ArchiveStart& start) {
    unsigned char header[kArchiveHeaderSize];
    if (unzlocal_read(fileSystem, log, file, header, sizeof header) == static_cast<int64_t>(sizeof header) &&
        Get32(header) == kArchiveSignature) {
        start.firstValue = Get32(header + 4);
        start.secondValue = Get32(header + 8);
        start.jumpTableCount = Get32(header + 12);
        start.jumpTablePosition = static_cast<int64_t>(kArchiveHeaderSize);
        // Only the entries the handle has room for are read; the others are
        // skipped and checked against the file size below.
        size_t kept = std::min(start.jumpTableCount, kJumpTableCapacity);
        start.table.resize(kept * kJumpTableEntrySize);
        if (unzlocal_read(fileSystem, log, file, start.table.data(), start.table.size()) !=
            static_cast<int64_t>(start.table.size())) {
            Note(log, "Error unzOpen file [%s] Reading Jump Table", path);
            return StartResult::Refused;
        }
        start.firstPosition =
            start.jumpTablePosition + static_cast<int64_t>(kJumpTableEntrySize) * start.jumpTableCount;
    } else {
        int error = 0;
        if (unzlocal_seek(file, 0, SeekOrigin::Begin, error) == -1) {
            Note(log, "Error unzOpen SetFilePointer64(FILE_BEGIN) [%s] %ld %s", path, static_cast<long>(error),
                 fileSystem.ErrorText(error).c_str());
            return StartResult::Failed;
        }
        start.firstPosition = 0;
    }

    int error = 0;
    start.fileSize = unzlocal_seek(file, 0, SeekOrigin::End, error);
    if (start.fileSize == -1) {
        Note(log, "Error unzOpen SetFilePointer64(FILE_END) [%s] %ld %s", path, static_cast<long>(error),
             fileSystem.ErrorText(error).c_str());
        return StartResult::Failed;
    }
    if (start.firstPosition > start.fileSize) {
        // A Jump Table longer than the handle keeps that also runs past the end.
        Note(log, "Error unzOpen file [%s] Reading Jump Table", path);
        return StartResult::Refused;
    }
    return StartResult::Read;
}

// A handle for an opened file whose start has been read; null when it
// cannot be allocated.
unzArchive* NewArchive(std::unique_ptr<ReadableFile>& file, FileSystem& fileSystem, const unzArchiveLog& log,
                       const char* path, const ArchiveStart& start) {
    unzArchive* archive = new (std::nothrow) unzArchive;
    if (archive == nullptr) return nullptr;
    archive->file = std::move(file);
    archive->fileSystem = &fileSystem;
    archive->log = log;
    archive->firstPosition = start.firstPosition;
    archive->fileSize = start.fileSize;
    archive->firstValue = start.firstValue;
    archive->secondValue = start.secondValue;
    archive->jumpTableCount = start.jumpTableCount;
    archive->jumpTablePosition = start.jumpTablePosition;
    for (size_t i = 0; i < start.table.size() / kJumpTableEntrySize; ++i)
        archive->jumpTable[i] = Get64(start.table.data() + i * kJumpTableEntrySize);
    archive->path = path;
    return archive;
}

}  // namespace

unzArchive* unzOpen(const char* path) { return unzOpen2(path, FileSystem::Native()); }

unzArchive* unzOpen2(const char* path, FileSystem& fileSystem, unzArchiveLog log) {
    return unzOpen3(path, fileSystem, nullptr, nullptr, 0, log);
}

unzArchive* unzOpen3(const char* path, FileSystem& fileSystem, int* result, char* name, size_t nameSize,
                     unzArchiveLog log) {
    if (result != nullptr) *result = UNZ_ERRNO;
    if (name != nullptr && nameSize > 0) name[0] = '\0';
    if (path == nullptr) return nullptr;

    std::unique_ptr<ReadableFile> file = OpenWithRetries(fileSystem, log, path);
    if (!file) return nullptr;

    // Only a caller that asks learns whether the archive is merely unfinished.
    auto refused = [&](ReadableFile& opened) -> unzArchive* {
        if (result != nullptr && StartsUnfinished(fileSystem, log, opened, name, nameSize)) *result = UNZ_UNFINISHED;
        return nullptr;
    };

    ArchiveStart start;
    switch (ReadArchiveStart(fileSystem, log, *file, path, start)) {
        case StartResult::Read:
            break;
        case StartResult::Refused:
            return refused(*file);
        case StartResult::Failed:
            return nullptr;
    }

    unzArchive* archive = NewArchive(file, fileSystem, log, path, start);
    if (archive == nullptr) return nullptr;
    if (unzGoToFirstMember(archive) != UNZ_OK) {
        refused(*archive->file);
        delete archive;
        return nullptr;
    }
    if (result != nullptr) *result = UNZ_OK;
    return archive;
}

int unzGoToFirstMember(unzArchive* archive) {
    if (archive == nullptr) return UNZ_PARAMERROR;
    if (unzlocal_seek(*archive->file, archive->firstPosition, SeekOrigin::Begin) == -1) {
        archive->hasCurrentMember = 0;
        return UNZ_ERRNO;
    }
    archive->currentPosition = archive->firstPosition;
    return ReadCurrentHeader(archive);
}

int unzGoToNextMember(unzArchive* archive) {
    if (archive == nullptr) return UNZ_PARAMERROR;
    if (!archive->hasCurrentMember) return UNZ_END_OF_LIST_OF_MEMBER;
    int64_t next = MemberEnd(archive->currentPosition, archive->currentMember);
    if (next >= archive->fileSize) return UNZ_END_OF_LIST_OF_MEMBER;
    if (unzlocal_seek(*archive->file, next, SeekOrigin::Begin) == -1) {
        archive->hasCurrentMember = 0;
        return UNZ_ERRNO;
    }
    archive->currentPosition = next;
    return ReadCurrentHeader(archive);
}

int unzHasCurrentMember(const unzArchive* archive) { return archive == nullptr ? 0 : archive->hasCurrentMember; }

int unzGetCurrentMemberInfo(unzArchive* archive, unzMemberInfo* info, int64_t* position, char* name,
                            size_t nameSize) {
    if (archive == nullptr) return UNZ_PARAMERROR;
    const int64_t memberPosition = archive->currentPosition;
    if (unzlocal_seek(*archive->file, memberPosition, SeekOrigin::Begin) == -1) return UNZ_ERRNO;

    unsigned char header[kLocalHeaderSize];
    if (unzlocal_read(*archive->fileSystem, archive->log, *archive->file, header, sizeof header) !=
        static_cast<int64_t>(sizeof header))
        return UNZ_END_OF_LIST_OF_MEMBER;
    if (Get32(header) != kMemberSignature) return UNZ_END_OF_LIST_OF_MEMBER;

    unzMemberInfo decoded;
    decoded.versionNeeded = Get16(header + 4);
    decoded.flags = Get16(header + 6);
    decoded.compressionMethod = Get16(header + 8);
    decoded.dosDate = Get32(header + 10);
    decoded.crc = Get32(header + 14);
    decoded.compressedSize = Get32(header + 18);
    decoded.uncompressedSize = Get32(header + 22);
    decoded.nameLength = Get16(header + 26);
    decoded.extraLength = Get16(header + 28);

    int result = UNZ_OK;
    if (name != nullptr) {
        size_t wanted = decoded.nameLength < nameSize ? decoded.nameLength : nameSize;
        if (unzlocal_read(*archive->fileSystem, archive->log, *archive->file, name, wanted) !=
            static_cast<int64_t>(wanted))
            result = UNZ_END_OF_LIST_OF_MEMBER;
        else if (wanted < nameSize)
            name[wanted] = '\0';
    }
    if (result == UNZ_OK) {
        if (info != nullptr) *info = decoded;
        if (position != nullptr) *position = memberPosition;
    }
    // The member's data must end within the size the file had at open.
    if (MemberEnd(memberPosition, decoded) > archive->fileSize) result = UNZ_END_OF_LIST_OF_MEMBER;
    return result;
}

int unzOpenCurrentMember(unzArchive* archive) {
    if (archive == nullptr) return UNZ_PARAMERROR;
    if (archive->openMember != nullptr) unzCloseCurrentMember(archive);

    unzMemberStream* member = new (std::nothrow) unzMemberStream;
    if (member == nullptr) return Z_MEM_ERROR;
    member->inputBuffer.reset(new (std::nothrow) unsigned char[kMemberInputBufferSize]);
    if (!member->inputBuffer) {
        delete member;
        return Z_MEM_ERROR;
    }
    const unzMemberInfo& info = archive->currentMember;
    member->expectedCrc = info.crc;
    member->crc = 0;
    member->compressionMethod = info.compressionMethod;
    member->compressedLeft = info.compressedSize;
    member->uncompressedLeft = info.uncompressedSize;
    member->readPosition =
        archive->currentPosition + static_cast<int64_t>(kLocalHeaderSize) + info.nameLength + info.extraLength;
    member->file = archive->file.get();
    member->stream.next_in = member->inputBuffer.get();
    member->stream.avail_in = 0;
    if (member->compressionMethod != 0) {
        member->stream.zalloc = Z_NULL;
        member->stream.zfree = Z_NULL;
        member->stream.opaque = Z_NULL;
        // Raw deflate data: no zlib header, 32 KiB window.
        member->inflateReady = inflateInit2(&member->stream, -MAX_WBITS) == Z_OK;
        member->stream.next_in = member->inputBuffer.get();
        member->stream.avail_in = 0;
    }
    archive->openMember = member;
    return UNZ_OK;
}

namespace {

// Hands out up to `room` bytes of a member inflated in one call. The CRC-32
// of all its bytes was taken at once; it is compared on close only when every
// byte was delivered, as when streaming.
int ReadWhole(unzMemberStream& member, unsigned char* out, uint32_t room) {
    uint32_t count = std::min(room, member.wholeAvail);
    std::memcpy(out, member.wholeNext, count);
    member.wholeNext += count;
    member.wholeAvail -= count;
    member.uncompressedLeft -= count;
    return static_cast<int>(count);
}

// Refills the empty input buffer with the member's next compressed bytes: from
// what a failed one-call attempt read, else from the file. False when the
// file cannot be read there.
bool RefillInput(unzArchive& archive, unzMemberStream& member) {
    uint32_t want = std::min(static_cast<uint32_t>(kMemberInputBufferSize), member.compressedLeft);
    if (member.prereadLeft >= want) {
        member.stream.next_in = const_cast<unsigned char*>(member.preread);
        member.preread += want;
        member.prereadLeft -= want;
    } else {
        if (member.prereadFailed) return false;
        // Seek before every refill: the header walk may have moved the file in between.
        if (unzlocal_seek(*member.file, member.readPosition, SeekOrigin::Begin) == -1) return false;
        if (unzlocal_read(*archive.fileSystem, archive.log, *member.file, member.inputBuffer.get(), want) !=
            static_cast<int64_t>(want))
            return false;
        member.stream.next_in = member.inputBuffer.get();
    }
    member.readPosition += want;
    member.compressedLeft -= want;
    member.stream.avail_in = want;
    return true;
}

// Copies stored bytes from the input buffer: Z_OK, or Z_STREAM_END when the
// member's data has run out.
int CopyStored(unzMemberStream& member, unsigned char* out, uint32_t room, uint32_t& produced) {
    // A stored member whose compressed size is short of its uncompressed
    // size ends here with what it had.
    if (member.stream.avail_in == 0) {
        member.dataEnded = true;
        return Z_STREAM_END;
    }
    produced = std::min(room, static_cast<uint32_t>(member.stream.avail_in));
    std::memcpy(out, member.stream.next_in, produced);
    // The same CRC-32 as zlib's, computed several times faster.
    member.crc = libdeflate_crc32(member.crc, out, produced);
    member.stream.next_in += produced;
    member.stream.avail_in -= produced;
    member.uncompressedLeft -= produced;
    return Z_OK;
}

// Runs inflate once into `out`: Z_OK, Z_STREAM_END at the end of the data, or
// the error that ends the read.
int InflateSome(unzMemberStream& member, unsigned char* out, uint32_t room, uint32_t& produced) {
    member.stream.next_out = out;
    member.stream.avail_out = room;
    int rc = inflate(&member.stream, Z_SYNC_FLUSH);
    produced = room - member.stream.avail_out;
    member.crc = libdeflate_crc32(member.crc, out, produced);
    member.uncompressedLeft -= produced;
    if (rc == Z_STREAM_END) member.dataEnded = true;
    // Raw streams never ask for a dictionary; a request means damaged data.
    if (rc == Z_NEED_DICT) return Z_DATA_ERROR;
    // Out of input with output still owed: Z_BUF_ERROR ends the read.
    return rc;
}

}  // namespace

int unzReadCurrentMember(unzArchive* archive, void* buffer, uint32_t length) {
    if (archive == nullptr || archive->openMember == nullptr) return UNZ_PARAMERROR;
    unzMemberStream& member = *archive->openMember;
    if (!member.inputBuffer) return UNZ_END_OF_LIST_OF_MEMBER;
    if (length == 0) return 0;
    if (member.compressionMethod != 0 && !member.inflateReady) return Z_STREAM_ERROR;

    // The count must fit the int result.
    uint32_t room = std::min({length, member.uncompressedLeft, static_cast<uint32_t>(INT_MAX)});
    unsigned char* out = static_cast<unsigned char*>(buffer);

    if (member.compressionMethod != 0 && !member.wholeTried) TryWholeMember(archive, member);
    if (member.whole) return ReadWhole(member, out, room);

    int delivered = 0;
    while (room > 0) {
        if (member.stream.avail_in == 0 && member.compressedLeft != 0 && !RefillInput(*archive, member))
            return UNZ_ERRNO;
        uint32_t produced = 0;
        int rc = member.compressionMethod == 0 ? CopyStored(member, out, room, produced)
                                               : InflateSome(member, out, room, produced);
        out += produced;
        room -= produced;
        delivered += static_cast<int>(produced);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) return rc;
    }
    return delivered;
}

int unzTakeCurrentMemberRest(unzArchive* archive, char** data, uint32_t* length) {
    if (archive == nullptr || archive->openMember == nullptr || data == nullptr || length == nullptr)
        return UNZ_PARAMERROR;
    unzMemberStream& member = *archive->openMember;
    if (!member.inputBuffer || member.compressionMethod == 0 || !member.inflateReady) return UNZ_PARAMERROR;
    if (!member.wholeTried) TryWholeMember(archive, member);
    if (!member.whole) return UNZ_PARAMERROR;
    // The output buffer is the handle's own: handing it out writable spares a copy.
    *data = reinterpret_cast<char*>(member.wholeNext);
    *length = member.wholeAvail;
    member.wholeNext += member.wholeAvail;
    member.uncompressedLeft -= member.wholeAvail;
    member.wholeAvail = 0;
    return UNZ_OK;
}

int unzCloseCurrentMember(unzArchive* archive) {
    if (archive == nullptr || archive->openMember == nullptr) return UNZ_PARAMERROR;
    unzMemberStream* member = archive->openMember;
    int result = UNZ_OK;
    // Data that ended short of the header's size was read to its end too:
    // damage that shortened it shows only in its CRC-32.
    const bool readToEnd = member->uncompressedLeft == 0 || member->dataEnded;
    if (readToEnd && member->crc != member->expectedCrc) result = UNZ_CRCERROR;
    if (member->inflateReady) inflateEnd(&member->stream);
    delete member;
    archive->openMember = nullptr;
    return result;
}

int unzCloseArchive(unzArchive* archive) {
    if (archive == nullptr) return UNZ_PARAMERROR;
    if (archive->openMember != nullptr) unzCloseCurrentMember(archive);
    delete archive;  // closes the file
    return UNZ_OK;
}

int unzSetWholeMemberLimit(unzArchive* archive, uint32_t limit) {
    if (archive == nullptr) return UNZ_PARAMERROR;
    archive->wholeMemberLimit = limit;
    return UNZ_OK;
}

int unzGetArchiveHeaderInfo(const unzArchive* archive, unzArchiveHeaderInfo* info) {
    if (archive == nullptr || info == nullptr) return UNZ_PARAMERROR;
    info->firstValue = archive->firstValue;
    info->secondValue = archive->secondValue;
    info->jumpTableCount = archive->jumpTableCount;
    info->firstPosition = archive->firstPosition;
    info->fileSize = archive->fileSize;
    return UNZ_OK;
}
