#include "store/nuggetfile.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

namespace zarn {

namespace {

// The C locale's white space, fixed here so that no locale can change it.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digit values of hex characters, -1 for the rest: a lookup keeps the
// per-record time parse free of branches on mixed digits and letters.
constexpr std::array<int8_t, 256> kHexDigitValues = [] {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    for (int c = '0'; c <= '9'; ++c) values[static_cast<size_t>(c)] = static_cast<int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) values[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) values[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'A' + 10);
    return values;
}();

int HexDigit(char c) { return kHexDigitValues[static_cast<unsigned char>(c)]; }

// Reads the conversions of the header line's pattern from a zero-terminated
// line. Every conversion skips leading white space itself, which is all that
// a blank between two conversions asks for.
class LineScanner {
public:
    explicit LineScanner(const char* line) : p_(line) {}

    bool Literal(const char* text) {
        const size_t n = std::strlen(text);
        if (std::strncmp(p_, text, n) != 0) return false;
        p_ += n;
        return true;
    }

    // Up to `maxDigits` hexadecimal digits, at least one.
    bool Hex(int maxDigits, uint64_t& value) {
        SkipSpace();
        uint64_t v = 0;
        int n = 0;
        for (int d; n < maxDigits && (d = HexDigit(*p_)) >= 0; ++n, ++p_) v = (v << 4) | static_cast<uint64_t>(d);
        if (n == 0) return false;
        value = v;
        return true;
    }

    bool Hex(int maxDigits, uint32_t& value) {
        uint64_t v = 0;
        if (!Hex(maxDigits, v)) return false;
        value = static_cast<uint32_t>(v);
        return true;
    }

    // A run of up to `maxChars` non-white-space characters into `out`
    // (maxChars + 1 bytes); the rest of a longer run stays unread.
    bool Text(size_t maxChars, char* out) {
        SkipSpace();
        size_t n = 0;
        while (n < maxChars && *p_ != '\0' && !IsSpace(*p_)) out[n++] = *p_++;
        if (n == 0) return false;
        out[n] = '\0';
        return true;
    }

private:
    void SkipSpace() {
        while (IsSpace(*p_)) ++p_;
    }

    const char* p_;
};

// The second value sits at offsets 8 to 11 in a well-formed line; it is read
// there as a decimal number ("0004" is 4), whatever the rest of the line holds.
bool SelectsVariantT(const char* line) {
    const char* p = line + 8;
    const char* const end = line + 12;
    while (p < end && IsSpace(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    int value = 0;
    for (; p < end && IsDigit(*p); ++p) value = value * 10 + (*p - '0');
    return !negative && value == 4;
}

struct FieldOffsets {
    size_t time;
    size_t pri;
    size_t text;
};

constexpr FieldOffsets OffsetsOf(RecordLayout layout) {
    return layout == RecordLayout::Layout1 ? FieldOffsets{0, 26, 30} : FieldOffsets{37, 63, 67};
}

constexpr std::string_view kHostLabel = "#~ Host         : ";

}  // namespace

bool ParseNuggetFileHeader(const char* block, NuggetFileHeader& header) {
    header = NuggetFileHeader{};
    char line[kHeaderBlockSize + 1];
    std::memcpy(line, block, kHeaderBlockSize);
    line[kHeaderBlockSize] = '\0';
    char* lineFeed = static_cast<char*>(std::memchr(line, '\n', kHeaderBlockSize));
    if (lineFeed == nullptr) return false;
    *lineFeed = '\0';

    header.variantT = SelectsVariantT(line);
    LineScanner scan(line);
    auto fourthValue = [&] {
        return header.variantT ? scan.Text(kFourthValueCapacity, header.fourthText) : scan.Hex(8, header.fourthValue);
    };
    // The scan stops at the first value that cannot be read; all nine are needed.
    const bool complete = scan.Literal("#~") && scan.Hex(4, header.firstValue) && scan.Hex(4, header.version) &&
                          scan.Hex(8, header.headerLength) && fourthValue() && scan.Hex(16, header.messageCount) &&
                          scan.Hex(8, header.fileTime) && scan.Hex(8, header.seventhValue) &&
                          scan.Hex(16, header.eighthValue) && scan.Text(kAppNameCapacity, header.appName);
    if (!complete) return false;

    const bool fourthSet = header.variantT ? header.fourthText[0] != '\0' : header.fourthValue != 0;
    // A header length outside this range would put the text header outside
    // the read buffer.
    const bool lengthFits = header.headerLength >= kHeaderBlockSize && header.headerLength <= kMaxHeaderLength;
    return header.firstValue != 0 && header.version != 0 && lengthFits && fourthSet && header.messageCount != 0 &&
           header.fileTime != 0 && header.seventhValue != 0 && header.eighthValue != 0 && header.appName[0] != '\0';
}

size_t ExtractHost(char* readBuffer, uint32_t headerLength, char* host) {
    host[0] = '\0';
    if (headerLength <= kHeaderBlockSize || headerLength > kMaxHeaderLength) return 0;
    // The text header's last byte, normally its final line feed, is dropped.
    const size_t searchable = headerLength - kHeaderBlockSize - 1;
    readBuffer[searchable] = '\0';
    const std::string_view text(readBuffer, strnlen(readBuffer, searchable));

    const size_t label = text.find(kHostLabel);
    if (label == std::string_view::npos) return 0;
    const size_t start = label + kHostLabel.size();
    // Only a blank ends the value; a line feed does not.
    const size_t blank = text.find(' ', start);
    if (blank == std::string_view::npos) return 0;
    readBuffer[blank] = '\0';
    const size_t length = std::min(blank - start, kHostCapacity);
    std::memcpy(host, readBuffer + start, length);
    host[length] = '\0';
    return length;
}

bool NuggetRecordReader::Fill(ByteSource& source) {
    const size_t room = std::min<size_t>(capacity_ - length_, std::numeric_limits<uint32_t>::max());
    char* const to = buffer_ + length_;
    const int count = source.Read(to, static_cast<uint32_t>(room));
    if (count <= 0 || static_cast<size_t>(count) > room) return false;
    size_t added = static_cast<size_t>(count);
    highWater_ = std::max(highWater_, length_ + added + 1);
    // A zero byte ends the data: the record holding it is never completed.
    if (const char* zero = static_cast<const char*>(std::memchr(to, '\0', added))) {
        added = static_cast<size_t>(zero - to);
        sourceDone_ = true;
    }
    length_ += added;
    buffer_[length_] = '\0';
    return true;
}

bool NuggetRecordReader::NextRecord(ByteSource& source, RecordView& record) {
    if (ended_) return false;
    if (whole_ != nullptr) return NextWholeRecord(record);
    if (!filled_) {
        filled_ = true;
        position_ = searched_ = length_ = 0;
        if (source.TakeRest(whole_, wholeLength_)) {
            if (whole_ == nullptr) return End();
            return NextWholeRecord(record);
        }
        if (!Fill(source)) return End();
    }
    for (;;) {
        char* const from = buffer_ + searched_;
        if (char* lineFeed = static_cast<char*>(std::memchr(from, '\n', length_ - searched_))) {
            *lineFeed = '\0';
            record.data = buffer_ + position_;
            record.length = static_cast<size_t>(lineFeed - record.data);
            position_ = searched_ = static_cast<size_t>(lineFeed - buffer_) + 1;
            return true;
        }
        if (sourceDone_) return End();
        const size_t kept = length_ - position_;
        // A full buffer without a line feed: the record is too long to hold.
        if (kept == capacity_) return End();
        if (position_ > 0) {
            std::memmove(buffer_, buffer_ + position_, kept);
            position_ = 0;
            length_ = kept;
        }
        searched_ = kept;
        if (!Fill(source)) return End();
    }
}

bool NuggetRecordReader::NextWholeRecord(RecordView& record) {
    // The data is checked for zero bytes a slice ahead of the line feed
    // search, so that both passes over a slice find it in the cache.
    constexpr size_t kZeroScanSlice = 64 * 1024;
    // As in the buffer, a record and its line feed must fit its capacity.
    const size_t fitEnd = position_ + capacity_;
    for (size_t from = position_;;) {
        if (from == zeroFree_) {
            if (zeroFree_ == wholeLength_) return End();
            const size_t sliceEnd = std::min(wholeLength_, zeroFree_ + kZeroScanSlice);
            if (const char* zero = static_cast<const char*>(std::memchr(whole_ + zeroFree_, '\0', sliceEnd - zeroFree_)))
                wholeLength_ = static_cast<size_t>(zero - whole_);
            zeroFree_ = std::min(sliceEnd, wholeLength_);
            continue;
        }
        const size_t to = std::min(zeroFree_, fitEnd);
        if (char* lineFeed = static_cast<char*>(std::memchr(whole_ + from, '\n', to - from))) {
            *lineFeed = '\0';
            record.data = whole_ + position_;
            record.length = static_cast<size_t>(lineFeed - record.data);
            position_ = static_cast<size_t>(lineFeed - whole_) + 1;
            return true;
        }
        if (to == fitEnd) return End();
        from = to;
    }
}

size_t RecordTextOffset(RecordLayout layout) { return OffsetsOf(layout).text; }

const char* ParseRecord(const RecordView& record, RecordLayout layout, uint64_t& timeMs, size_t& textLength) {
    const FieldOffsets at = OffsetsOf(layout);
    const char* const end = record.data + record.length;
    if (record.length > at.time) {
        const char* p = record.data + at.time;
        while (p < end && IsSpace(*p)) ++p;
        uint64_t value = 0;
        int digits = 0;
        for (int d; digits < 16 && p < end && (d = HexDigit(*p)) >= 0; ++digits, ++p) {
            value = (value << 4) | static_cast<uint64_t>(d);
        }
        if (digits > 0) timeMs = value;
    }
    if (record.length < at.text) {
        textLength = 0;
        return end;  // the record's terminating zero: an empty text
    }
    textLength = record.length - at.text;
    return record.data + at.text;
}

void ParseRecordPri(const RecordView& record, RecordLayout layout, int32_t& pri) {
    const FieldOffsets at = OffsetsOf(layout);
    if (record.length <= at.pri) return;
    const char* p = record.data + at.pri;
    const char* const end = record.data + record.length;
    while (p < end && IsSpace(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    // Accumulates the magnitude only up to just past the 32-bit range, so that
    // a long run of digits clamps instead of overflowing.
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    int64_t magnitude = 0;
    bool any = false;
    for (; p < end && IsDigit(*p); ++p) {
        any = true;
        magnitude = std::min(magnitude * 10 + (*p - '0'), kLimit);
    }
    if (!any) return;
    const int64_t value = negative ? -magnitude : std::min(magnitude, kLimit - 1);
    pri = static_cast<int32_t>(value);
}

}  // namespace zarn
