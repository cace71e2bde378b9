// Writers for Nugget Archive Files and Nugget Files, used by the sample
// generator and by the tests to build fixtures byte by byte.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/writablefile.h"

namespace zarn::sample {

enum class Compression { Stored, Deflated };

// Values to put into a local header instead of the true ones, for fixtures of
// damaged archives.
struct MemberOverrides {
    std::optional<uint16_t> method;
    std::optional<uint32_t> crc;
    std::optional<uint32_t> compressedSize;
    std::optional<uint32_t> uncompressedSize;
    std::string extra;
};

// Builds an archive in memory: the optional archive header with its Jump
// Table, then one local header and data per member.
class ArchiveWriter {
public:
    // With a header, the Jump Table holds one entry per member (its offset),
    // unless `jumpTableCount` names another count.
    explicit ArchiveWriter(bool withArchiveHeader = true,
                           std::optional<uint32_t> jumpTableCount = std::nullopt)
        : withHeader_(withArchiveHeader), jumpTableCount_(jumpTableCount) {}

    void AddMember(std::string_view name, std::string_view data, Compression compression,
                   int level = 6, uint32_t dosDate = 0x50A66C00,
                   const MemberOverrides& overrides = {});

    // The whole archive.
    std::string Build(uint32_t firstValue = 1, uint32_t secondValue = 0) const;

private:
    struct Member {
        std::string header;  // local header, name and extra field
        std::string data;
    };
    bool withHeader_;
    std::optional<uint32_t> jumpTableCount_;
    std::vector<Member> members_;
};

// Writes an archive straight to a file, member by member, without holding the
// members in memory. The archive header and Jump Table are reserved at the
// front and filled in by Close; each local header is patched once its member's
// sizes and CRC-32 are known. Output is buffered and, when the whole archive
// fits into `flushThreshold` bytes, written with a single write. The bytes are
// those ArchiveWriter::Build gives for the same members.
class ArchiveStreamWriter {
public:
    explicit ArchiveStreamWriter(size_t flushThreshold = size_t{64} << 20);
    ~ArchiveStreamWriter();
    ArchiveStreamWriter(const ArchiveStreamWriter&) = delete;
    ArchiveStreamWriter& operator=(const ArchiveStreamWriter&) = delete;

    // Creates or empties `path`; the Jump Table gets `jumpTableCount` entries.
    // A writer may be opened again after Close; it keeps its buffer.
    bool Open(const std::string& path, uint32_t jumpTableCount);
    void BeginMember(std::string_view name, Compression compression, int level = 6,
                     uint32_t dosDate = 0x50A66C00);
    // Appends uncompressed bytes to the current member.
    void Write(const char* data, size_t length);
    void EndMember();
    // Writes the header and whatever is buffered, closes the file. False when
    // any step since Open failed; error() tells which.
    bool Close(uint32_t firstValue = 1, uint32_t secondValue = 0);

    uint64_t bytesWritten() const { return fileOffset_ + buffer_.size(); }
    const std::string& error() const { return error_; }

private:
    void Fail(const std::string& what);
    void Flush();
    void Deflate(int flush);
    // Stores bytes at an absolute file offset, in the buffer or on the file.
    void Patch(uint64_t offset, const std::string& bytes);

    size_t flushThreshold_;
    std::unique_ptr<WritableFile> file_;
    std::string path_;
    std::string error_;
    // A growable byte buffer that, unlike std::string, does not zero the room
    // it hands to deflate.
    class Buffer {
    public:
        char* data() { return data_.get(); }
        size_t size() const { return size_; }
        void clear() { size_ = 0; }
        // Room for `n` more bytes; Commit tells how many were used.
        char* Room(size_t n);
        void Commit(size_t n) { size_ += n; }
        void Append(const void* bytes, size_t n);

    private:
        std::unique_ptr<char[]> data_;
        size_t size_ = 0;
        size_t capacity_ = 0;
    };

    Buffer buffer_;            // bytes from fileOffset_ on, not yet written
    uint64_t fileOffset_ = 0;  // file offset of buffer_[0]
    uint32_t jumpTableCount_ = 0;
    std::vector<uint64_t> memberOffsets_;

    bool inMember_ = false;
    Compression compression_ = Compression::Deflated;
    uint64_t headerOffset_ = 0;  // of the current member's local header
    uint64_t dataOffset_ = 0;
    uint64_t uncompressedSize_ = 0;
    uint32_t crc_ = 0;
    z_stream stream_{};
    int streamLevel_ = -100;  // level the stream was set up with; -100: none
};

// Raw deflate (no zlib header) of `data` at `level`.
std::string Deflate(std::string_view data, int level);

// The nine values of a Nugget File's header line.
struct NuggetHeaderValues {
    uint32_t firstValue = 1;
    uint32_t version = 4;  // 4: variant T, layout 2; 1: variant N, layout 1
    uint32_t headerLength = 0;  // 0: computed from the text header
    std::string fourthText = "ZARNNUGGET";  // variant T
    uint32_t fourthValue = 0x1000;          // variant N
    uint64_t messageCount = 0;  // 0: the number of records given
    uint32_t fileTime = 0;
    uint32_t seventhValue = 1;
    uint64_t eighthValue = 1;
    std::string appName = "app";
};

// The header line as the appliance writes it, without line feed.
std::string NuggetHeaderLine(const NuggetHeaderValues& values);

// A 256-byte header block: the line, a line feed, blanks to fill.
std::string NuggetHeaderBlock(const std::string& headerLine);

// A whole Nugget File: header block, text header, then the records with a
// line feed after each. The header's headerLength and messageCount are filled
// in when they are 0.
std::string BuildNuggetFile(NuggetHeaderValues values, std::string_view textHeader,
                            const std::vector<std::string>& records);

// A text header with a Host line for `host` (none when empty).
std::string TextHeaderWithHost(std::string_view host);

// A record in the layout of `version`: time, PRI and message at the layout's offsets.
std::string MakeRecord(uint32_t version, uint64_t timeMs, int pri, std::string_view message);

}  // namespace zarn::sample
