// The Nugget File format: a 256-byte header block whose first line describes
// the file, a free-text header holding the Host line, then one message record
// per line. The decoder works in place in the thread's 1 MiB read buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarn {

inline constexpr size_t kHeaderBlockSize = 256;
// The read buffer of each thread; records of this length or more end a Nugget File.
inline constexpr size_t kReadBufferSize = 1048576;
inline constexpr size_t kHostCapacity = 32;
inline constexpr size_t kAppNameCapacity = 20;
inline constexpr size_t kFourthValueCapacity = 64;
// Highest headerLength that still fits the text header into the read buffer.
inline constexpr uint32_t kMaxHeaderLength = kHeaderBlockSize + kReadBufferSize;

struct NuggetFileHeader {
    uint32_t firstValue = 0;
    uint32_t version = 0;
    uint32_t headerLength = 0;
    char fourthText[kFourthValueCapacity + 1] = {};  // variant T
    uint32_t fourthValue = 0;                        // variant N
    uint64_t messageCount = 0;
    uint32_t fileTime = 0;  // seconds since 1970 UTC
    uint32_t seventhValue = 0;
    uint64_t eighthValue = 0;
    char appName[kAppNameCapacity + 1] = {};
    bool variantT = false;
};

// Decodes the header line of a 256-byte block. False for an invalid header,
// including a block without a line feed and a headerLength outside
// 256..kMaxHeaderLength.
bool ParseNuggetFileHeader(const char* block, NuggetFileHeader& header);

// Finds the Host line in the text header that fills the start of
// `readBuffer` (headerLength - 256 bytes, zeros behind it) and copies its
// value into `host` (kHostCapacity + 1 bytes). Returns the value's length;
// 0 when there is none.
size_t ExtractHost(char* readBuffer, uint32_t headerLength, char* host);

// Where a member's uncompressed bytes come from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to `length` bytes into `buffer`: the count, 0 at the end, negative on error.
    virtual int Read(char* buffer, uint32_t length) = 0;
    // All the bytes not yet read, when the source holds them in memory the
    // caller may write to (valid until the member ends); false otherwise,
    // and Read delivers them.
    virtual bool TakeRest(char*& data, size_t& length) {
        (void)data;
        (void)length;
        return false;
    }
};

struct RecordView {
    char* data = nullptr;  // zero-terminated in place
    size_t length = 0;
};

// Splits a member's records in `buffer` (kReadBufferSize bytes plus one for a
// terminating zero), refilling it from a ByteSource. Records split across
// refills are joined; a record without a line feed in a full buffer, a zero
// byte, a missing final line feed or a failed read end the records. When the
// source holds the member's bytes in memory, the records are split there
// under the same rules, the buffer's capacity included, and never copied.
class NuggetRecordReader {
public:
    explicit NuggetRecordReader(char* buffer, size_t capacity = kReadBufferSize)
        : buffer_(buffer), capacity_(capacity) {}

    // Forgets the buffer contents: the next NextRecord fills it afresh.
    void Reset() {
        filled_ = false;
        ended_ = false;
        sourceDone_ = false;
        position_ = 0;
        searched_ = 0;
        length_ = 0;
        highWater_ = 0;
        whole_ = nullptr;
        wholeLength_ = 0;
        zeroFree_ = 0;
    }
    bool HasPosition() const { return filled_; }
    // Bytes of the buffer written since the last Reset, terminators included.
    size_t HighWater() const { return highWater_; }

    // The next record, or false at the end of the records.
    bool NextRecord(ByteSource& source, RecordView& record);

private:
    // Reads behind the data in the buffer; false when nothing more can come.
    bool Fill(ByteSource& source);
    bool NextWholeRecord(RecordView& record);
    bool End() {
        ended_ = true;
        return false;
    }

    char* buffer_;
    size_t capacity_;
    bool filled_ = false;
    bool ended_ = false;
    bool sourceDone_ = false;  // a zero byte was read: no data counts beyond it
    size_t position_ = 0;      // next unread byte
    size_t searched_ = 0;      // bytes from position_ up to here hold no line feed
    size_t length_ = 0;        // bytes of data in the buffer; older bytes behind are stale
    size_t highWater_ = 0;
    // The source's own bytes when it had them at hand; position_ then counts from here.
    char* whole_ = nullptr;
    size_t wholeLength_ = 0;  // cut at the first zero byte once it is found
    size_t zeroFree_ = 0;     // bytes from the start known to hold no zero byte
};

enum class RecordLayout { Layout1, Layout2 };

inline RecordLayout LayoutForVersion(uint32_t version) {
    return version == 1 ? RecordLayout::Layout1 : RecordLayout::Layout2;
}

// Where a record's message text begins: the bytes of its fixed fields.
size_t RecordTextOffset(RecordLayout layout);

// Reads the record's time into `timeMs` (kept when unreadable) and returns the
// message text, which runs to the record's end; empty for a record shorter
// than the layout's text offset. Nothing beyond the record's length is read.
const char* ParseRecord(const RecordView& record, RecordLayout layout, uint64_t& timeMs,
                        size_t& textLength);

// Reads the record's PRI into `pri`; kept when unreadable. A value beyond the
// 32-bit range is clamped to its nearest bound.
void ParseRecordPri(const RecordView& record, RecordLayout layout, int32_t& pri);

}  // namespace zarn
