#include "fuzz/targets.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ui/commandline.h"
#include "engine/devicewalk.h"
#include "engine/threadcontext.h"
#include "engine/zarnconverterutils.h"
#include "output/exportformat.h"
#include "platform/civiltime.h"
#include "platform/filesystem.h"
#include "store/membersource.h"
#include "store/nuggetfile.h"
#include "store/unzarchive.h"
#include "support/fakefilesystem.h"
#include "support/scriptedfilesystem.h"

namespace zarn::fuzz {

namespace {

// Bounds that keep one input fast: a deflated member can inflate to a
// thousand times its size.
constexpr uint64_t kMaxBytesPerMember = 4u << 20;
constexpr int kMaxReadsPerMember = 4096;
constexpr uint64_t kMaxRecords = 1u << 20;

// Reads control bytes from the front of an input; missing bytes read as 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
    std::string_view Rest() const {
        return position_ < size_ ? std::string_view(reinterpret_cast<const char*>(data_) + position_, size_ - position_)
                                 : std::string_view();
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// A small deterministic generator, so that an input replays the same way.
class Schedule {
public:
    explicit Schedule(uint32_t seed) : state_(seed * 2654435761u + 0x9E3779B9u) {}
    uint32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    // Lengths around the reader's own block sizes, and the odd ones.
    uint32_t Length() {
        static constexpr uint32_t kLengths[] = {0,     1,     2,     3,     7,     30,    255,    256,
                                                257,   1000,  4096,  16383, 16384, 16385, 65536, 1u << 20};
        return kLengths[Next() % (sizeof kLengths / sizeof kLengths[0])];
    }

private:
    uint32_t state_;
};

// ---------------------------------------------------------------------------
// The archive as one file in memory, with optional short reads and a point
// from which reads fail or find the end of the file.

struct ArchiveFaults {
    size_t readChunk = 0;    // at most this many bytes per read (0: as asked)
    int64_t failFrom = -1;   // reads at or after this offset fail (-1: never)
    int failError = EIO;
    bool failAsEnd = false;  // the file seems to end there instead
};

// The in-memory file system holding the archive, and the faults on top of it.
struct ArchiveFiles {
    ArchiveFiles(const std::string& path, std::string_view bytes, const ArchiveFaults& faults) : files(memory) {
        test::FileFaults fileFaults;
        fileFaults.readChunk = faults.readChunk;
        memory.AddFile(path, std::string(bytes), fileFaults);
        if (faults.failFrom >= 0)
            files.Add({.call = test::FsCall::Read,
                       .error = faults.failAsEnd ? test::kEndOfFile : faults.failError,
                       .fromOffset = faults.failFrom});
    }
    test::FakeFileSystem memory;
    test::ScriptedFileSystem files;
};

// ---------------------------------------------------------------------------
// Archive reader: open, walk every member, open it, read it in chunks of
// varying size, close it. The walk runs twice, once streaming every member
// through zlib and once with the one-call inflate for small members; both
// must deliver the same bytes and codes.

void AppendNumber(std::string& trace, char tag, int64_t value) {
    trace += tag;
    trace += std::to_string(value);
    trace += ' ';
}

// One walk of the archive; every result and a CRC-32 of every delivered chunk
// (and of each member's name) go into `members`, one trace per member, the
// first for the archive itself. Each member draws its read lengths from a
// schedule of its own, so that a member read differently leaves the next
// ones' reads alone. Returns a failure text, or empty.
std::string WalkArchive(FileSystem& fs, const char* path, uint32_t seed, bool streamOnly,
                        std::vector<std::string>& members) {
    members.assign(1, std::string());
    unzArchive* archive = unzOpen2(path, fs);
    if (archive == nullptr) {
        members.front() = "no archive";
        return {};
    }
    if (streamOnly) unzSetWholeMemberLimit(archive, 0);
    std::string failure;
    unzArchiveHeaderInfo header;
    if (unzGetArchiveHeaderInfo(archive, &header) != UNZ_OK)
        failure = "unzGetArchiveHeaderInfo failed on an open archive";
    else if (header.firstPosition < 0 || header.firstPosition > header.fileSize)
        failure = "first member position outside the file";

    // Reads land at the end of this buffer, so that a write past the length
    // asked for leaves the heap block. Kept between inputs: large blocks cost
    // the sanitizer's allocator a mapping each time.
    constexpr size_t kScratchSize = 1u << 20;
    static const std::unique_ptr<char[]> scratch(new char[kScratchSize]);
    for (int member = 0; failure.empty(); ++member) {
        Schedule schedule(seed + 0x9E3779B9u * static_cast<uint32_t>(member));
        std::string& trace = members.emplace_back();
        static constexpr size_t kNameSizes[] = {0, 1, 8, 256};
        const size_t nameSize = kNameSizes[schedule.Next() % 4];
        std::unique_ptr<char[]> name(new char[nameSize]);
        unzMemberInfo info;
        int64_t position = -1;
        int rc = unzGetCurrentMemberInfo(archive, &info, &position, name.get(), nameSize);
        AppendNumber(trace, 'I', rc);
        if (rc == UNZ_OK) {
            AppendNumber(trace, 'P', position);
            AppendNumber(trace, 'S', info.compressedSize);
            AppendNumber(trace, 'U', info.uncompressedSize);
            AppendNumber(trace, 'M', crc32(0, reinterpret_cast<const Bytef*>(name.get()),
                                           static_cast<uInt>(strnlen(name.get(), nameSize))));
        }
        if (unzHasCurrentMember(archive)) {
            int open = unzOpenCurrentMember(archive);
            AppendNumber(trace, 'O', open);
            // Most members are read; some are closed unread or left open for
            // the next open or the archive's close to release.
            const uint32_t mode = schedule.Next() % 8;
            if (open == UNZ_OK && mode >= 2) {
                uint64_t delivered = 0;
                for (int reads = 0; reads < kMaxReadsPerMember && delivered < kMaxBytesPerMember; ++reads) {
                    const uint32_t length = schedule.Length();
                    char* out = scratch.get() + (kScratchSize - length);
                    int got = unzReadCurrentMember(archive, out, length);
                    if (got > static_cast<int>(length)) {
                        failure = "a read delivered more bytes than asked";
                        break;
                    }
                    AppendNumber(trace, 'R', got);
                    if (got > 0) {
                        AppendNumber(trace, 'C', crc32(0, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(got)));
                        delivered += static_cast<uint64_t>(got);
                    }
                    if (length > 0 && got <= 0) break;
                }
                AppendNumber(trace, 'X', unzCloseCurrentMember(archive));
            } else if (open == UNZ_OK && mode == 0) {
                AppendNumber(trace, 'X', unzCloseCurrentMember(archive));
            }
        }
        if (!failure.empty()) break;
        int next = unzGoToNextMember(archive);
        AppendNumber(trace, 'N', next);
        if (next != UNZ_OK) break;
        if (member > 1 << 20) failure = "the member walk does not end";
    }
    unzCloseArchive(archive);
    return failure;
}

// The one difference allowed: a deflate stream that zlib refuses (the
// streaming path's Z_DATA_ERROR) while the one-call inflate takes it, and its
// output then matches the member's CRC-32 (else the one-call path hands the
// member to zlib). The two decoders draw the line between damaged and sound
// streams a little differently (a code-length repeat running past the end of
// the code lengths); damage that keeps the CRC-32 is made on purpose, not by
// a disk, and the lines delivered are the ones the CRC-32 vouches for.
bool InflatedOnlyWhole(const std::string& streamed, const std::string& whole) {
    return streamed.find("R-3 ") != std::string::npos && whole.find("R-") == std::string::npos &&
           whole.find("X0 ") != std::string::npos;
}

}  // namespace

std::string FuzzArchive(const uint8_t* data, size_t size) {
    Input input(data, size);
    const uint32_t seed = input.Byte();
    const uint8_t flags = input.Byte();
    const int64_t failLow = input.Byte();
    const int64_t failAt = failLow | (int64_t{input.Byte()} << 8);
    const std::string_view bytes = input.Rest();

    ArchiveFaults faults;
    if (flags & 1) faults.readChunk = 1 + (flags >> 5);
    if (flags & 2) {
        faults.failFrom = failAt;
        faults.failAsEnd = (flags & 4) != 0;
        faults.failError = (flags & 8) ? EAGAIN : EIO;
    }
    const char* path = "/fuzz/10.1.2.3_0001.dat";
    ArchiveFiles archiveFiles(path, bytes, faults);
    FileSystem& fs = archiveFiles.files;

    std::vector<std::string> streamed;
    std::vector<std::string> whole;
    std::string failure = WalkArchive(fs, path, seed, true, streamed);
    if (failure.empty()) failure = WalkArchive(fs, path, seed, false, whole);
    if (!failure.empty()) return failure;
    if (streamed.size() != whole.size())
        return "streaming and one-call inflate walk " + std::to_string(streamed.size()) + " and " +
               std::to_string(whole.size()) + " members";
    for (size_t m = 0; m < streamed.size(); ++m) {
        if (streamed[m] == whole[m] || InflatedOnlyWhole(streamed[m], whole[m])) continue;
        const std::string& a = streamed[m];
        const std::string& b = whole[m];
        size_t at = 0;
        while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
        const size_t from = at > 60 ? at - 60 : 0;
        return "streaming and one-call inflate differ at member " + std::to_string(m) + ":\n  streamed: ..." +
               a.substr(from, 160) + "\n  whole:    ..." + b.substr(from, 160);
    }
    return {};
}

namespace {

// ---------------------------------------------------------------------------
// Nugget File decoder: header block, text header and Host line, records split
// from a source that delivers chunks of varying size, fields of each record.

class ChunkSource final : public ByteSource {
public:
    ChunkSource(std::string_view bytes, uint32_t seed, bool failAtEnd)
        : bytes_(bytes), schedule_(seed), failAtEnd_(failAtEnd) {}

    int Read(char* buffer, uint32_t length) override {
        if (position_ >= bytes_.size()) return failAtEnd_ ? -3 : 0;
        static constexpr uint32_t kChunks[] = {1, 2, 3, 10, 100, 4096, 65536, UINT32_MAX};
        uint32_t chunk = kChunks[schedule_.Next() % 8];
        size_t count = std::min<size_t>({length, chunk, bytes_.size() - position_, static_cast<size_t>(INT_MAX)});
        std::memcpy(buffer, bytes_.data() + position_, count);
        position_ += count;
        return static_cast<int>(count);
    }

private:
    std::string_view bytes_;
    size_t position_ = 0;
    Schedule schedule_;
    bool failAtEnd_;
};

// The records that `bytes` holds: line-feed-ended lines up to the first zero
// byte, ending at the first line that does not fit a buffer of `capacity`.
std::vector<std::string_view> ExpectedRecords(std::string_view bytes, size_t capacity) {
    std::vector<std::string_view> records;
    const size_t zero = bytes.find('\0');
    for (size_t position = 0;;) {
        const size_t lineFeed = bytes.find('\n', position);
        if (lineFeed == std::string_view::npos || (zero != std::string_view::npos && zero < lineFeed)) break;
        if (lineFeed - position >= capacity) break;
        records.push_back(bytes.substr(position, lineFeed - position));
        position = lineFeed + 1;
    }
    return records;
}

// The member's bytes held in memory, taken whole by the record reader; a
// heap block of exactly their size, so that a reach beyond them is caught.
class HeldSource final : public ByteSource {
public:
    explicit HeldSource(std::string_view bytes) : bytes_(new char[bytes.size()]), size_(bytes.size()) {
        if (size_ != 0) std::memcpy(bytes_.get(), bytes.data(), size_);
    }
    int Read(char*, uint32_t) override {
        reads_ = true;
        return 0;
    }
    bool TakeRest(char*& data, size_t& length) override {
        if (taken_) return false;
        taken_ = true;
        data = bytes_.get();
        length = size_;
        return true;
    }
    const char* begin() const { return bytes_.get(); }
    const char* end() const { return bytes_.get() + size_; }
    bool asked() const { return reads_; }

private:
    std::unique_ptr<char[]> bytes_;
    size_t size_;
    bool taken_ = false;
    bool reads_ = false;
};

// What the decoder made of a member's records, as the export loop takes them.
struct DecodedRecords {
    std::vector<std::string> records;
    bool ended = false;  // the reader reported the end before messageCount
    std::string failure;
};

// Takes up to `wanted` records, checking each lies in [from, to), is
// zero-terminated and that its fields stay inside it.
DecodedRecords TakeRecords(NuggetRecordReader& reader, ByteSource& source, uint64_t wanted,
                                  RecordLayout layout, const char* from, const char* to) {
    DecodedRecords out;
    uint64_t timeMs = 0;
    int32_t pri = 13;
    RecordView record;
    while (out.records.size() < wanted) {
        if (!reader.NextRecord(source, record)) {
            out.ended = true;
            break;
        }
        if (from != nullptr && (record.data < from || record.data + record.length >= to)) {
            out.failure = "record outside its buffer";
            return out;
        }
        if (record.data[record.length] != '\0') {
            out.failure = "record not zero-terminated";
            return out;
        }
        out.records.emplace_back(record.data, record.length);
        size_t textLength = 0;
        const char* text = ParseRecord(record, layout, timeMs, textLength);
        if (text < record.data || text + textLength != record.data + record.length) {
            out.failure = "message text outside its record";
            return out;
        }
        ParseRecordPri(record, layout, pri);
    }
    if (out.ended && reader.NextRecord(source, record)) out.failure = "a record after the end of the records";
    return out;
}

std::string CompareDecoded(const char* what, const DecodedRecords& a, const DecodedRecords& b) {
    if (a.records.size() != b.records.size() || a.ended != b.ended)
        return std::string(what) + ": " + std::to_string(a.records.size()) + " records" + (a.ended ? " (ended)" : "") +
               " against " + std::to_string(b.records.size()) + (b.ended ? " (ended)" : "");
    for (size_t i = 0; i < a.records.size(); ++i)
        if (a.records[i] != b.records[i]) return std::string(what) + ": record " + std::to_string(i) + " differs";
    return {};
}

// A one-member archive holding `plain` deflated at `level`.
std::string OneMemberArchive(std::string_view plain, int level) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string packed(deflateBound(&z, static_cast<uLong>(plain.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    packed.resize(z.total_out);
    deflateEnd(&z);
    if (!done) return {};
    const std::string name = "00000001_0001.nug";
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(plain.data()),
                                                     static_cast<uInt>(plain.size())));
    std::string archive;
    auto put = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) archive += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(kMemberSignature, 4);
    put(20, 2);
    put(0, 2);
    put(8, 2);
    put(0, 4);
    put(crc, 4);
    put(static_cast<uint32_t>(packed.size()), 4);
    put(static_cast<uint32_t>(plain.size()), 4);
    put(static_cast<uint32_t>(name.size()), 2);
    put(0, 2);
    return archive + name + packed;
}

// Decodes the one member of an archive as the export loop does: header
// block, text header, then records through the member source; the outcome of
// every step goes into `trace`.
DecodedRecords DecodeArchiveMember(FileSystem& fs, const char* path, bool streamOnly, char* buffer,
                                          size_t capacity, std::string& trace) {
    DecodedRecords out;
    trace.clear();
    unzArchive* archive = unzOpen2(path, fs);
    if (archive == nullptr) {
        trace = "no archive";
        return out;
    }
    if (streamOnly) unzSetWholeMemberLimit(archive, 0);
    AppendNumber(trace, 'O', unzOpenCurrentMember(archive));
    char block[kHeaderBlockSize];
    NuggetFileHeader header;
    const int headerRead = unzReadCurrentMember(archive, block, kHeaderBlockSize);
    AppendNumber(trace, 'H', headerRead);
    if (headerRead == static_cast<int>(kHeaderBlockSize) && ParseNuggetFileHeader(block, header)) {
        const uint32_t textLength = header.headerLength - static_cast<uint32_t>(kHeaderBlockSize);
        std::unique_ptr<char[]> text(new char[textLength + 1]);
        const int textRead = textLength == 0 ? 0 : unzReadCurrentMember(archive, text.get(), textLength);
        AppendNumber(trace, 'T', textRead);
        if (textRead == static_cast<int>(textLength)) {
            NuggetRecordReader reader(buffer, capacity);
            MemberSource source(archive);
            out = TakeRecords(reader, source, std::min<uint64_t>(header.messageCount, kMaxRecords),
                              LayoutForVersion(header.version), nullptr, nullptr);
            AppendNumber(trace, 'F', source.failed() ? 1 : 0);
        }
    }
    AppendNumber(trace, 'X', unzCloseCurrentMember(archive));
    unzCloseArchive(archive);
    return out;
}

}  // namespace

std::string FuzzNuggetFile(const uint8_t* data, size_t size) {
    Input input(data, size);
    const uint8_t flags = input.Byte();
    const uint32_t seed = input.Byte();
    const size_t failLow = input.Byte();
    const size_t failAfter = failLow | (size_t{input.Byte()} << 8);
    const std::string_view nugget = input.Rest();

    static constexpr size_t kCapacities[] = {kReadBufferSize, 4096, 257, 64};
    const size_t capacity = kCapacities[flags & 3];
    const bool failAtEnd = (flags & 4) != 0;
    const bool cutShort = (flags & 8) != 0;

    // The header block and the text header, as the export reads them.
    NuggetFileHeader header;
    bool valid = false;
    size_t recordsFrom = std::min(nugget.size(), kHeaderBlockSize);
    if (nugget.size() >= kHeaderBlockSize) {
        std::unique_ptr<char[]> block(new char[kHeaderBlockSize]);
        std::memcpy(block.get(), nugget.data(), kHeaderBlockSize);
        valid = ParseNuggetFileHeader(block.get(), header);
        if (valid) {
            if (header.headerLength < kHeaderBlockSize || header.headerLength > kMaxHeaderLength)
                return "a valid header with a headerLength outside the buffer";
            if (std::strlen(header.appName) == 0 || std::strlen(header.appName) > kAppNameCapacity)
                return "appName empty or too long";
            if (std::strlen(header.fourthText) > kFourthValueCapacity) return "fourth value text too long";
        }
    }
    if (valid && nugget.size() >= header.headerLength) {
        // Exactly the text header's bytes, so that a read or write beyond it is caught.
        const size_t textLength = header.headerLength - kHeaderBlockSize;
        std::unique_ptr<char[]> text(new char[textLength]);
        std::memcpy(text.get(), nugget.data() + kHeaderBlockSize, textLength);
        char host[kHostCapacity + 1];
        std::memset(host, 'x', sizeof host);
        size_t hostLength = ExtractHost(text.get(), header.headerLength, host);
        if (hostLength > kHostCapacity || std::strlen(host) != hostLength) return "ExtractHost length disagrees";
        recordsFrom = header.headerLength;
    }

    const std::string_view body = nugget.substr(recordsFrom);
    const std::string_view delivered = cutShort ? body.substr(0, std::min(body.size(), failAfter)) : body;
    const RecordLayout layout = valid ? LayoutForVersion(header.version)
                                      : (flags & 16) ? RecordLayout::Layout1 : RecordLayout::Layout2;
    const uint64_t wanted = valid ? std::min<uint64_t>(header.messageCount, kMaxRecords) : kMaxRecords;

    // The full-size buffer is kept between inputs, stale bytes and all, as a
    // thread's buffer is kept between members.
    static const std::unique_ptr<char[]> fullBuffer(new char[kReadBufferSize + 1]);
    std::unique_ptr<char[]> smallBuffer(capacity < kReadBufferSize ? new char[capacity + 1] : nullptr);
    char* const buffer = smallBuffer ? smallBuffer.get() : fullBuffer.get();
    NuggetRecordReader reader(buffer, capacity);
    ChunkSource source(delivered, seed, failAtEnd || cutShort);
    const std::vector<std::string_view> expected = ExpectedRecords(delivered, capacity);
    const DecodedRecords streamed = TakeRecords(reader, source, wanted, layout, buffer, buffer + capacity + 1);
    if (!streamed.failure.empty()) return "streamed: " + streamed.failure;
    for (size_t i = 0; i < streamed.records.size(); ++i)
        if (i >= expected.size() || streamed.records[i] != expected[i])
            return "record " + std::to_string(i) + " is not the line the data holds there";
    if (streamed.ended && streamed.records.size() != expected.size())
        return "records ended after " + std::to_string(streamed.records.size()) + " of " +
               std::to_string(expected.size());

    // The same bytes held in memory: split where they lie, the same records.
    reader.Reset();
    HeldSource held(delivered);
    const DecodedRecords whole = TakeRecords(reader, held, wanted, layout, held.begin(), held.end());
    if (!whole.failure.empty()) return "held: " + whole.failure;
    if (held.asked()) return "held: the reader read after taking the bytes whole";
    if (std::string failure = CompareDecoded("streamed and held", streamed, whole); !failure.empty()) return failure;

    // The whole member through the archive reader, streamed and inflated in
    // one call, with the file cut short or failing at a point of the input's choice.
    if (flags & 32) {
        const std::string archive = OneMemberArchive(nugget, static_cast<int>(seed % 10));
        if (archive.empty()) return "the member cannot be deflated";
        ArchiveFaults faults;
        if (flags & 64) {
            faults.failFrom = static_cast<int64_t>(kLocalHeaderSize + failAfter % (archive.size() - kLocalHeaderSize));
            faults.failAsEnd = (flags & 128) != 0;
        }
        const char* path = "/fuzz/10.1.2.3_0001.dat";
        ArchiveFiles archiveFiles(path, archive, faults);
        FileSystem& fs = archiveFiles.files;
        std::string streamTrace;
        std::string wholeTrace;
        const DecodedRecords viaStream = DecodeArchiveMember(fs, path, true, buffer, capacity, streamTrace);
        const DecodedRecords viaWhole = DecodeArchiveMember(fs, path, false, buffer, capacity, wholeTrace);
        if (!viaStream.failure.empty() || !viaWhole.failure.empty())
            return "archive: " + viaStream.failure + viaWhole.failure;
        if (streamTrace != wholeTrace) return "archive: streamed [" + streamTrace + "] whole [" + wholeTrace + "]";
        if (std::string failure = CompareDecoded("archive streamed and whole", viaStream, viaWhole); !failure.empty())
            return failure;
    }
    return {};
}

// ---------------------------------------------------------------------------
// One archive exported end to end into a folder: engine, thread context,
// ExportArchive, in every format, with or without a filter and a day range.

std::string ReadWholeFile(const std::string& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char chunk[65536];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
        std::fclose(f);
    }
    return bytes;
}

bool WriteWholeFile(const std::string& path, std::string_view bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// The engine and its thread context over the operating system's files,
// except that the run log is not committed to the disk after every line: a
// sync per line would cost more than the export.
struct ExportHarness::State {
    explicit State(std::string folder_) : folder(std::move(folder_)) {}
    std::string folder;
    test::ScriptedFileSystem files{FileSystem::Native(), {{.call = test::FsCall::SyncLog, .skip = true}}};
    ZARNConverterUtils engine{files};
    ThreadContext ctx{&engine, 0};
};

ExportHarness::ExportHarness(std::string folder) : state_(std::make_unique<State>(std::move(folder))) {}
ExportHarness::~ExportHarness() = default;

namespace {

// Exports the archive at `path` into `out` with the settings the control byte
// picks, and checks what the run log and the engine report.
std::string ExportInto(ExportHarness::State& h, const std::string& path, const std::string& out, uint8_t control) {
    namespace fs = std::filesystem;
    static const char* const kFilters[] = {"", "ssh|login", "^[^0-9]*$", "(a|b)*c"};
    ZARNConverterUtils& engine = h.engine;
    ThreadContext& ctx = h.ctx;
    engine.settings.output = ctx.output = out;
    ctx.format = control % 3;
    ctx.settings.regexFilter = kFilters[(control >> 2) & 3];
    ctx.settings.exclude = (control & 16) != 0;
    ctx.limit = (control & 32) != 0;
    // With bit 64, days within the sample database's first month.
    ctx.settings.utcStart = (control & 64) ? 1577836800 + 86400 * 3 : 0;
    ctx.settings.utcEnd = (control & 64) ? 1577836800 + 86400 * 20 : 0;
    engine.errorsOccurred = false;
    if (!engine.OpenRunLog()) return "cannot create the run log in " + out;
    std::string errorText;
    int walked = 0;
    if (ctx.CompileFilter(errorText)) walked = ExportArchive(ctx, path, 1);
    const bool leftOpen = ctx.archive != nullptr || ctx.outputFile != nullptr;
    engine.CloseRunLog();
    if (!errorText.empty()) return "filter does not compile: " + errorText;

    std::string log;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(out, ec)) {
        if (entry.path().filename().string().rfind("ZARNExportUtility-", 0) == 0)
            log += ReadWholeFile(entry.path().string());
    }
    const bool errorLine = log.find(" ERROR ") != std::string::npos;
    if (leftOpen) return "the archive or its output file was left open";
    if (errorLine != engine.errorsOccurred.load())
        return errorLine ? "an ERROR line without errorsOccurred" : "errorsOccurred without an ERROR line";
    if (walked == 1 && log.find(" Closing Output file for archive ") == std::string::npos)
        return "a walked archive without its closing line";
    return {};
}

}  // namespace

std::string FuzzExport(ExportHarness& harness, const uint8_t* data, size_t size) {
    namespace fs = std::filesystem;
    ExportHarness::State& h = *harness.state_;
    Input input(data, size);
    const uint8_t control = input.Byte();
    const std::string_view archive = input.Rest();

    const std::string device = h.folder + "/data/10.1.2.3";
    const std::string path = device + "/10.1.2.3_0001.dat";
    const std::string out = h.folder + "/out";
    std::error_code ec;
    fs::create_directories(device, ec);
    fs::create_directories(out, ec);
    if (!WriteWholeFile(path, archive)) return "cannot write the archive to " + path;

    const std::string failure = ExportInto(h, path, out, control);
    fs::remove_all(out, ec);
    fs::remove(path, ec);
    return failure;
}

// ---------------------------------------------------------------------------
// Command line: the option map against a model of its rules, and the number
// and day readers.

namespace {

// atoi's reading, saturated to 32 bits.
int32_t ExpectedDecimal(const std::string& text) {
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

std::string FuzzCommandLine(const uint8_t* data, size_t size) {
    // Arguments are separated by zero bytes; the program name comes first.
    std::vector<std::string> arguments{"ZARNExportUtility"};
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        size_t zero = rest.find('\0');
        arguments.emplace_back(rest.substr(0, zero));
        rest = zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);
    }
    std::vector<const char*> argv;
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(arguments.size());

    CommandLineOptions options;
    const int count = options.ParseCommandLine(argc, argv.data());

    // The rules: an option token takes the next argument as its value unless
    // that is an option token too; plain arguments after it join the list of
    // the current option's first occurrence; every occurrence adds its value
    // and plain arguments to the repeated values.
    std::vector<std::pair<std::string, std::vector<std::string>>> first;
    std::vector<std::pair<std::string, std::vector<std::string>>> repeated;
    auto find = [](auto& list, const std::string& name) -> std::vector<std::string>* {
        for (auto& [key, values] : list)
            if (key == name) return &values;
        return nullptr;
    };
    std::string current;
    for (int i = 1; i < argc; ++i) {
        const std::string& a = arguments[i];
        const bool isOption = a.size() >= 2 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9');
        if (CommandLineOptions::IsOptionToken(a.c_str()) != isOption)
            return "IsOptionToken(\"" + a + "\") is wrong";
        if (isOption) {
            current = a;
            std::vector<std::string> values;
            if (i + 1 < argc && !CommandLineOptions::IsOptionToken(arguments[i + 1].c_str())) {
                if (!arguments[i + 1].empty()) values.push_back(arguments[i + 1]);
                ++i;
            }
            if (auto* all = find(repeated, current)) all->insert(all->end(), values.begin(), values.end());
            else repeated.emplace_back(current, values);
            if (!find(first, current)) first.emplace_back(current, values);
        } else if (auto* values = find(first, current)) {
            values->push_back(a);
            find(repeated, current)->push_back(a);
        }
    }
    if (count != static_cast<int>(first.size()))
        return "ParseCommandLine counted " + std::to_string(count) + " options, not " + std::to_string(first.size());
    for (const auto& [name, values] : first) {
        if (!options.HasOption(name)) return "option " + name + " missing";
        if (options.GetOptionValues(name) != values) return "values of " + name + " differ";
        if (options.GetOptionValue(name) != (values.empty() ? std::string() : values.front()))
            return "first value of " + name + " differs";
        if (options.GetRepeatedValues(name) != *find(repeated, name)) return "repeated values of " + name + " differ";
    }
    for (const std::string& a : arguments) {
        if (!find(first, a) && (options.HasOption(a) || !options.GetOptionValue(a).empty()))
            return "an option that was not given: " + a;
    }

    for (const std::string& a : arguments) {
        if (ReadDecimal(a) != ExpectedDecimal(a)) return "ReadDecimal(\"" + a + "\") differs from atoi";
        const bool inRange = a.size() == 8 && ExpectedDecimal(a.substr(0, 4)) >= 1970 &&
                             ExpectedDecimal(a.substr(4, 2)) >= 1 && ExpectedDecimal(a.substr(4, 2)) <= 12 &&
                             ExpectedDecimal(a.substr(6, 2)) >= 1 && ExpectedDecimal(a.substr(6, 2)) <= 31;
        int64_t midnight = 0;
        const bool accepted = ParseDay(a, midnight);
        if (inRange && !accepted) return "ParseDay refused \"" + a + "\"";
        if (accepted) {
            if (!inRange) return "ParseDay accepted \"" + a + "\"";
            if (midnight >= 0) {
                const int64_t start = StartBoundOf(midnight);
                const int64_t end = EndBoundOf(midnight);
                if (start > midnight || midnight >= end || end - start != 86400 || start % 86400 != 0)
                    return "day bounds of " + std::to_string(midnight) + " do not hold it";
            }
        }
    }
    return {};
}

}  // namespace zarn::fuzz
