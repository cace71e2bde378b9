/*
 * Tests the nugget-file readers in store/nuggetfile.h. ParseNuggetFileHeader reads the fixed-size
 * header block, where the version selects variant T (a text fourth field) or variant N (a
 * hexadecimal one). ExtractHost finds the Host value in the text header that follows the block.
 * NuggetRecordReader splits a member's bytes, pulled from a ByteSource, into line records inside a
 * read buffer that also held the text header, and Reset must be called between members.
 * ParseRecord and ParseRecordPri read a record's time, pri and text at offsets fixed by its
 * layout.
 */
#include "store/nuggetfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/archivewriter.h"

namespace zarn {
namespace {

using namespace std::string_literals;
using sample::MakeRecord;
using sample::NuggetHeaderBlock;
using sample::NuggetHeaderLine;
using sample::NuggetHeaderValues;

// ---------------------------------------------------------------------------
// Header block

NuggetHeaderValues ValuesT() {
    // This is a valid variant T header: version 4 selects T, and each number is nonzero because
    // the Validity cases show a zero makes the header invalid.
    NuggetHeaderValues v;
    v.firstValue = 1;
    v.version = 4;
    v.headerLength = 0x200;
    v.fourthText = "ZARNNUGGET";
    v.messageCount = 5;
    v.fileTime = 0x5F000000;
    v.seventhValue = 1;
    v.eighthValue = 1;
    v.appName = "app";
    return v;
}

// Version 1 selects variant N, whose fourth field is the hexadecimal fourthValue rather than text.
NuggetHeaderValues ValuesN() {
    NuggetHeaderValues v = ValuesT();
    v.version = 1;
    v.fourthValue = 0x1000;
    return v;
}

// The Validity test checks that every block built this way is kHeaderBlockSize bytes.
std::string BlockOf(const NuggetHeaderValues& v) { return NuggetHeaderBlock(NuggetHeaderLine(v)); }

// Starting from ValuesT, each case differs from a valid header in exactly the field it names.
std::string BlockWith(std::function<void(NuggetHeaderValues&)> change) {
    NuggetHeaderValues v = ValuesT();
    change(v);
    return BlockOf(v);
}

TEST(ParseNuggetFileHeader, ReadsVariantT) {
    // Each value is pushed to its field's width: 4 hex digits for firstValue, 8 for headerLength
    // and fileTime, 16 for messageCount and the eighth value, and 64 characters of text.
    NuggetHeaderValues v = ValuesT();
    v.firstValue = 0xABCD;
    v.headerLength = 0x1234;
    v.fourthText = std::string(64, 'q');
    v.messageCount = 0x0123456789ABCDEFull;
    v.fileTime = 0xFEDCBA98;
    v.seventhValue = 7;
    v.eighthValue = 0xFFFFFFFFFFFFFFFFull;
    v.appName = "syslogd";
    const std::string block = BlockOf(v);
    const std::string before = block;

    NuggetFileHeader h;
    ASSERT_TRUE(ParseNuggetFileHeader(block.data(), h));
    EXPECT_TRUE(h.variantT);
    EXPECT_EQ(h.firstValue, 0xABCDu);
    EXPECT_EQ(h.version, 4u);
    EXPECT_EQ(h.headerLength, 0x1234u);
    EXPECT_STREQ(h.fourthText, v.fourthText.c_str());
    // In variant T the fourth field is text, so fourthValue stays 0.
    EXPECT_EQ(h.fourthValue, 0u);
    EXPECT_EQ(h.messageCount, 0x0123456789ABCDEFull);
    EXPECT_EQ(h.fileTime, 0xFEDCBA98u);
    EXPECT_EQ(h.seventhValue, 7u);
    EXPECT_EQ(h.eighthValue, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_STREQ(h.appName, "syslogd");
    EXPECT_EQ(block, before);  // the caller's block is left as it was
}

TEST(ParseNuggetFileHeader, ReadsVariantNInEitherCase) {
    // The widths show plainly here: 4, 4, 8, 8, 16, 8, 8 and 16 hex digits, then the application
    // name. Hex digits are accepted in either case.
    const std::string line =
        "#~ 00aB 0001 0000020A CAFEf00D 000000000000000F 5F00000C 0000000D 000000000000000E app";
    NuggetFileHeader h;
    ASSERT_TRUE(ParseNuggetFileHeader(NuggetHeaderBlock(line).data(), h));
    EXPECT_FALSE(h.variantT);
    EXPECT_EQ(h.firstValue, 0xABu);
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.headerLength, 0x20Au);
    EXPECT_EQ(h.fourthValue, 0xCAFEF00Du);
    EXPECT_STREQ(h.fourthText, "");
    EXPECT_EQ(h.messageCount, 0xFu);
    EXPECT_EQ(h.fileTime, 0x5F00000Cu);
    EXPECT_EQ(h.seventhValue, 0xDu);
    EXPECT_EQ(h.eighthValue, 0xEu);
    EXPECT_STREQ(h.appName, "app");
}

TEST(ParseNuggetFileHeader, CutsTextValuesAtTheirWidth) {
    NuggetFileHeader h;
    ASSERT_TRUE(ParseNuggetFileHeader(BlockWith([](auto& v) { v.appName = "abcdefghijklmnopqrstuvwxy"; }).data(), h));
    // The 25-character name keeps its first 20 characters.
    EXPECT_STREQ(h.appName, "abcdefghijklmnopqrst");

    // The 65th character of the fourth value is left unread: the fifth value
    // takes it.
    const std::string longFourth =
        "#~ 0001 0004 00000200 " + std::string(64, 'q') + "a 5f000000 00000001 0000000000000001 app";
    ASSERT_TRUE(ParseNuggetFileHeader(NuggetHeaderBlock(longFourth).data(), h));
    EXPECT_EQ(std::string(h.fourthText), std::string(64, 'q'));
    // The "a" left after 64 characters starts messageCount, so a value ends at its width even
    // without white space after it.
    EXPECT_EQ(h.messageCount, 0xAu);
    EXPECT_EQ(h.fileTime, 0x5F000000u);
    EXPECT_STREQ(h.appName, "app");
}

struct HeaderCase {
    const char* name;
    std::string block;
    bool valid;
    bool variantT;  // for a valid header
};

// This is the same as NuggetHeaderBlock, named for blocks built from hand-written lines.
std::string RawBlock(const std::string& line) { return NuggetHeaderBlock(line); }

TEST(ParseNuggetFileHeader, Validity) {
    // Everything after the version, so a case can vary only the opening and the version.
    const std::string rest = " 00000200 ZARNNUGGET 0000000000000005 5f000000 00000001 0000000000000001 app";
    std::string noLineFeed = NuggetHeaderLine(ValuesT());
    // Padding with blanks instead of calling NuggetHeaderBlock leaves the block without a line
    // feed.
    noLineFeed.resize(kHeaderBlockSize, ' ');
    std::string lineFeedBeforeAppName = NuggetHeaderLine(ValuesT());
    // The line feed goes just before "app", the last three characters.
    lineFeedBeforeAppName.insert(lineFeedBeforeAppName.size() - 3, "\n");

    // Version 4 reads variant T, while 1, 2 and 0x14 read variant N. For 0x14, the text ZARNNUGGET
    // cannot be read as N's hexadecimal fourth value, so the header fails. A zero number, empty
    // text or empty appName is invalid. headerLength must be between 256 and kMaxHeaderLength, and
    // the line must open with "#~" and end with a line feed after the ninth value.
    const std::vector<HeaderCase> cases = {
        {"variant T", BlockOf(ValuesT()), true, true},
        {"variant N", BlockOf(ValuesN()), true, false},
        {"version 2 reads variant N", BlockWith([](auto& v) { v.version = 2; }), true, false},
        {"version 0x14 reads variant N, which takes no text", RawBlock("#~ 0001 0014" + rest), false, false},
        {"blanks before the version still select T", RawBlock("#~ 0001    4" + rest), true, true},
        {"tabs and runs of blanks between values", RawBlock("#~ 0001 0004\t\t00000200   ZARNNUGGET \t "
                                                            "0000000000000005 5f000000 00000001 0000000000000001\tapp"),
         true, true},
        {"no white space between values of full width",
         RawBlock("#~ 0001 0004 00000200 ZARNNUGGET 0000000000000005 5f000000 00000001 0000000000000001app"), true,
         true},
        {"carriage return before the line feed", RawBlock(NuggetHeaderLine(ValuesT()) + "\r"), true, true},
        {"first value 0", BlockWith([](auto& v) { v.firstValue = 0; }), false, false},
        {"version 0", BlockWith([](auto& v) { v.version = 0; }), false, false},
        {"headerLength 0", BlockWith([](auto& v) { v.headerLength = 0; }), false, false},
        {"no fourth text", BlockWith([](auto& v) { v.fourthText = ""; }), false, false},
        {"fourth value 0", BlockWith([](auto& v) {
             // The whole of v is replaced because fourthValue is read only in variant N.
             v = ValuesN();
             v.fourthValue = 0;
         }),
         false, false},
        {"messageCount 0", BlockWith([](auto& v) { v.messageCount = 0; }), false, false},
        {"fileTime 0", BlockWith([](auto& v) { v.fileTime = 0; }), false, false},
        {"seventh value 0", BlockWith([](auto& v) { v.seventhValue = 0; }), false, false},
        {"eighth value 0", BlockWith([](auto& v) { v.eighthValue = 0; }), false, false},
        {"empty appName", BlockWith([](auto& v) { v.appName = ""; }), false, false},
        {"only eight values",
         RawBlock("#~ 0001 0004 00000200 ZARNNUGGET 0000000000000005 5f000000 00000001 0000000000000001"), false,
         false},
        {"a non-hexadecimal character ends a value",
         RawBlock("#~ 0001 0004 00000200 ZARNNUGGET 0000000000000005 5g000000 00000001 0000000000000001 app"), false,
         false},
        {"not opened by #~", RawBlock(" " + NuggetHeaderLine(ValuesT())), false, false},
        {"opened by #-", RawBlock("#-" + NuggetHeaderLine(ValuesT()).substr(2)), false, false},
        {"headerLength 255", BlockWith([](auto& v) { v.headerLength = 255; }), false, false},
        {"headerLength 256", BlockWith([](auto& v) { v.headerLength = 256; }), true, true},
        {"headerLength at the buffer's limit", BlockWith([](auto& v) { v.headerLength = kMaxHeaderLength; }), true,
         true},
        {"headerLength beyond the buffer", BlockWith([](auto& v) { v.headerLength = kMaxHeaderLength + 1; }), false,
         false},
        {"no line feed in the block", noLineFeed, false, false},
        {"line feed before the ninth value", RawBlock(lineFeedBeforeAppName), false, false},
        {"empty block", std::string(kHeaderBlockSize, '\0'), false, false},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case must be a full block, since the parser reads a fixed-size block.
        ASSERT_EQ(c.block.size(), kHeaderBlockSize);
        NuggetFileHeader h;
        EXPECT_EQ(ParseNuggetFileHeader(c.block.data(), h), c.valid);
        // variantT is checked only for valid headers.
        if (c.valid) {
            EXPECT_EQ(h.variantT, c.variantT);
        }
    }
}

// ---------------------------------------------------------------------------
// Host line

// A read buffer as the export loop leaves it: zeroed, then the text header at
// its start.
class ReadBuffer {
public:
    // The buffer has one byte beyond kReadBufferSize, zeroed by the "()", which stays a terminator
    // even after data that fills all kReadBufferSize bytes.
    ReadBuffer() : bytes_(new char[kReadBufferSize + 1]()) {}
    char* data() { return bytes_.get(); }
    void Load(const std::string& text) {
        // Zeroing the whole buffer first keeps bytes from an earlier case out of the next one.
        std::memset(bytes_.get(), 0, kReadBufferSize + 1);
        std::memcpy(bytes_.get(), text.data(), text.size());
    }

private:
    std::unique_ptr<char[]> bytes_;
};

struct HostCase {
    const char* name;
    std::string textHeader;
    std::string host;
};

TEST(ExtractHost, FindsTheHostValue) {
    // The label must match exactly, with nine blanks before the colon. One blank fewer finds
    // nothing.
    const std::string label = "#~ Host         : ";
    const std::vector<HostCase> cases = {
        {"value, blank, address", "#~ Device : d\n" + label + "collector7 [10.1.2.3]\n#~ End\n", "collector7"},
        {"the line feed does not end the value", label + "collector7\n#~ Format : x\n", "collector7\n#~"},
        {"no Host line", "#~ Device : d\n#~ Format : x\n", ""},
        {"no blank after the value", "#~ Device : d\n" + label + "collector7\n", ""},
        {"a blank as the dropped last byte", label + "collector7 ", ""},
        {"label inside a line", "xx" + label + "h1 y\n", "h1"},
        {"empty value", label + " rest\n", ""},
        {"32 characters kept whole", label + std::string(32, 'h') + " x\n", std::string(32, 'h')},
        {"40 characters cut to 32", label + std::string(40, 'h') + " x\n", std::string(32, 'h')},
        {"label with one blank too few", "#~ Host        : h1 x\n", ""},
    };
    ReadBuffer buffer;
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.name);
        buffer.Load(c.textHeader);
        // Bytes behind the text header must not be searched.
        std::memcpy(buffer.data() + c.textHeader.size(), " tail ", 6);
        char host[kHostCapacity + 1];
        // Filling with 'X' shows whether ExtractHost writes a terminating zero, including for an
        // empty result.
        std::memset(host, 'X', sizeof host);
        const size_t length =
            ExtractHost(buffer.data(), static_cast<uint32_t>(kHeaderBlockSize + c.textHeader.size()), host);
        EXPECT_EQ(std::string(host), c.host);
        // The returned length equals the length of the host string written.
        EXPECT_EQ(length, c.host.size());
    }
}

TEST(ExtractHost, EmptyTextHeaderGivesNoHost) {
    // A headerLength of kHeaderBlockSize leaves nothing to search, so stale text must be ignored.
    ReadBuffer buffer;
    // Left over from another member; headerLength 256 says there is no text header.
    buffer.Load("#~ Host         : stale x\n");
    char host[kHostCapacity + 1] = "X";
    EXPECT_EQ(ExtractHost(buffer.data(), kHeaderBlockSize, host), 0u);
    EXPECT_STREQ(host, "");
    // ExtractHost must leave the buffer as it was.
    EXPECT_EQ(std::string(buffer.data()), "#~ Host         : stale x\n");
}

TEST(ExtractHost, TextHeaderFillingTheWholeBuffer) {
    ReadBuffer buffer;
    std::string text(kReadBufferSize, '.');
    const std::string line = "#~ Host         : edge7 x";
    // The line ends one byte before the text's end, so its blank lies inside the searched part.
    text.replace(text.size() - line.size() - 1, line.size(), line);
    buffer.Load(text);
    char host[kHostCapacity + 1];
    // With headerLength at its maximum the text header reaches the buffer's end, and the host
    // "edge7" has 5 characters.
    EXPECT_EQ(ExtractHost(buffer.data(), kMaxHeaderLength, host), 5u);
    EXPECT_STREQ(host, "edge7");
}

// ---------------------------------------------------------------------------
// Records

// Delivers `data` in chunks whose sizes cycle through `chunks` (empty: as much
// as asked for). Read number `failAt` (from 1) returns -1 once. A held source
// hands its bytes out whole instead, as a member inflated in one call does.
class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::string data, std::vector<size_t> chunks = {}, std::optional<int> failAt = {},
                          bool held = false)
        : data_(std::move(data)), chunks_(std::move(chunks)), failAt_(failAt), held_(held) {}

    // Every call is counted, the failing one too, so failAt counts from 1. A failed read does not
    // advance the offset.
    int Read(char* buffer, uint32_t length) override {
        ++reads_;
        if (failAt_ && reads_ == *failAt_) return -1;
        size_t n = std::min<size_t>(length, data_.size() - offset_);
        // Chunk sizes cycle by read number: with {3, 1, 5} the reads return 3, 1, 5, 3 ... bytes
        // until the data runs out, then 0.
        if (!chunks_.empty()) n = std::min(n, chunks_[(reads_ - 1) % chunks_.size()]);
        std::memcpy(buffer, data_.data() + offset_, n);
        offset_ += n;
        return static_cast<int>(n);
    }

    // This succeeds only for a held source that has not yet been read. It hands out the source's
    // own bytes, which live as long as the source, and marks them consumed so a later Read returns
    // 0.
    bool TakeRest(char*& data, size_t& length) override {
        if (!held_ || offset_ != 0) return false;
        data = data_.data();
        length = data_.size();
        offset_ = data_.size();
        return true;
    }

    // The tests use this to show that the reader stops asking after a failure and never calls Read
    // on a held source.
    int reads() const { return reads_; }
    bool held() const { return held_; }
    const char* begin() const { return data_.data(); }
    const char* end() const { return data_.data() + data_.size(); }

private:
    std::string data_;
    std::vector<size_t> chunks_;
    std::optional<int> failAt_;
    bool held_;
    size_t offset_ = 0;
    int reads_ = 0;
};

// How a member's bytes reach the reader in the cases below.
struct Delivery {
    std::vector<size_t> chunks;
    bool held = false;

    MemorySource Source(const std::string& data) const { return MemorySource(data, chunks, {}, held); }
    std::string Name() const {
        if (held) return "held whole";
        return chunks.empty() ? "read as asked" : "chunks from " + std::to_string(chunks[0]);
    }
};

class NuggetRecordReaderTest : public ::testing::Test {
protected:
    // Every record until the end, checked to be a terminated view into the
    // buffer, or into the source's own bytes when it held them.
    std::vector<std::string> ReadAll(ByteSource& source) {
        // Only a MemorySource can be held. Any other source is treated as read into the buffer.
        const auto* memory = dynamic_cast<const MemorySource*>(&source);
        const bool held = memory != nullptr && memory->held();
        const char* from = held ? memory->begin() : buffer.data();
        // A record's end must stay below the buffer's end, leaving room for its terminating zero.
        const char* to = held ? memory->end() : buffer.data() + kReadBufferSize;
        std::vector<std::string> out;
        RecordView r;
        while (reader.NextRecord(source, r)) {
            EXPECT_GE(r.data, from);
            EXPECT_LT(r.data + r.length, to);
            EXPECT_EQ(r.data[r.length], '\0');
            out.emplace_back(r.data, r.length);
        }
        // Once finished, the reader must keep answering false.
        EXPECT_FALSE(reader.NextRecord(source, r));  // stays at the end
        if (held) {
            // A held source must be consumed through TakeRest alone, with no call to Read.
            EXPECT_EQ(memory->reads(), 0);
        }
        return out;
    }

    ReadBuffer buffer;
    // buffer is declared before reader, so it exists before the reader takes its pointer and
    // outlives it.
    NuggetRecordReader reader{buffer.data()};
};

// Compares without printing megabytes on failure.
void ExpectRecords(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].size(), expected[i].size()) << "record " << i;
        // Comparing with EXPECT_TRUE reports only a mismatch, not the strings.
        EXPECT_TRUE(got[i] == expected[i]) << "record " << i;
    }
}

// The deliveries are: as much as asked, one byte, two, seven, 4096, a cycle of 3, 1 and 5, and
// held whole.
const std::vector<Delivery> kDeliveries = {{{}}, {{1}}, {{2}}, {{7}}, {{4096}}, {{3, 1, 5}}, {{}, true}};

TEST_F(NuggetRecordReaderTest, SplitsLinesWhateverTheDelivery) {
    struct Case {
        const char* name;
        std::string data;
        std::vector<std::string> records;
    };
    // An unfinished last line is not returned. A zero byte ends the records at the start of the
    // record containing it, so in "r\0003" the "r" before the zero is lost too.
    const std::vector<Case> cases = {
        {"plain lines", "a\nbb\nccc\n", {"a", "bb", "ccc"}},
        {"an empty line is a record", "a\n\nb\n", {"a", "", "b"}},
        {"carriage return stays", "a\r\nb\r\n", {"a\r", "b\r"}},
        {"missing final line feed", "a\nb\nunfinished", {"a", "b"}},
        {"zero byte in the third record", "r1\nr2\nr\0003\nr4\n"s, {"r1", "r2"}},
        {"zero byte right after a line feed", "r1\n\0r2\n"s, {"r1"}},
        {"zero byte as the first byte", "\0r1\n"s, {}},
        {"no data", "", {}},
    };
    for (const Case& c : cases) {
        for (const Delivery& delivery : kDeliveries) {
            SCOPED_TRACE(std::string(c.name) + ", " + delivery.Name());
            // Reset clears the previous case's position before each new source.
            reader.Reset();
            MemorySource source = delivery.Source(c.data);
            EXPECT_EQ(ReadAll(source), c.records);
        }
    }
}

// These range from one byte to large reads, plus a held source.
const std::vector<Delivery> kLongDeliveries = {{{}}, {{1}}, {{65536}}, {{300000}}, {{1000003}}, {{}, true}};

TEST_F(NuggetRecordReaderTest, JoinsARecordAcrossTheBufferBoundary) {
    // The first record and its line feed leave 49 bytes of the buffer, so the 200-byte second
    // record straddles the end of the first buffer load. Its '<' and '>' mark both ends.
    const std::string first(kReadBufferSize - 50, 'a');
    std::string second(200, 'b');
    second[0] = '<';
    second.back() = '>';
    const std::string data = first + "\n" + second + "\nc\n";
    for (const Delivery& delivery : kLongDeliveries) {
        SCOPED_TRACE(delivery.Name());
        reader.Reset();
        MemorySource source = delivery.Source(data);
        ExpectRecords(ReadAll(source), {first, second, "c"});
    }
}

// The buffer's capacity bounds a record wherever the member's bytes lie, and
// a zero byte ends the records however far into the data it is.
TEST_F(NuggetRecordReaderTest, LongestRecordFitsTheBuffer) {
    // kReadBufferSize - 1 bytes is the longest record that still leaves room for its terminator.
    const std::string longest(kReadBufferSize - 1, 'x');
    const std::string tooLong(kReadBufferSize, 'x');
    const std::string wide(100000, 'w');
    struct Case {
        const char* name;
        std::string data;
        std::vector<std::string> records;
    };
    // A record one byte too long ends the records for good, so the "b" after it is never returned.
    // A zero byte stops them even 100,000 bytes in.
    const std::vector<Case> cases = {
        {"longest first", longest + "\nb\n", {longest, "b"}},
        {"longest after a short record", "a\n" + longest + "\nb\n", {"a", longest, "b"}},
        {"too long first", tooLong + "\nb\n", {}},
        {"too long after a short record", "a\n" + tooLong + "\nb\n", {"a"}},
        {"too long, its zero byte beyond the capacity", tooLong + "\0\n"s, {}},
        {"zero byte far behind a long record", wide + "\nb\nc\0d\ne\n"s, {wide, "b"}},
        {"zero byte inside a long record", "a\n" + wide + "\0"s + wide + "\nb\n", {"a"}},
    };
    for (const Case& c : cases) {
        for (const Delivery& delivery : kLongDeliveries) {
            SCOPED_TRACE(std::string(c.name) + ", " + delivery.Name());
            reader.Reset();
            MemorySource source = delivery.Source(c.data);
            ExpectRecords(ReadAll(source), c.records);
        }
    }
}

TEST_F(NuggetRecordReaderTest, NeverReturnsStaleBytes) {
    // The text header sits in the buffer before the records. A short, unfinished, empty or failed
    // first read must not let any of it appear as a record.
    const std::string textHeader = "#~ Host         : old x\n#~ Format       : records\n#~ more\n";
    struct Case {
        const char* name;
        MemorySource source;
        std::vector<std::string> records;
    };
    std::vector<Case> cases;
    cases.push_back({"short first read, then end", MemorySource("x\n"), {"x"}});
    cases.push_back({"short unfinished first read", MemorySource("partial"), {}});
    cases.push_back({"empty member", MemorySource(""), {}});
    cases.push_back({"failed first read", MemorySource("x\n", {}, 1), {}});
    // The loop takes each case by non-const reference because Read changes the source.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        buffer.Load(textHeader);
        reader.Reset();
        EXPECT_EQ(ReadAll(c.source), c.records);
    }
}

TEST_F(NuggetRecordReaderTest, FailedReadEndsTheRecordsForGood) {
    struct Case {
        const char* name;
        std::string data;
        std::vector<size_t> chunks;
        int failAt;
        std::vector<std::string> records;
    };
    const std::vector<Case> cases = {
        {"between records", "a\nb\nc\n", {2}, 3, {"a", "b"}},
        {"inside a record", "a\nbbbb\nc\n", {3}, 3, {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reader.Reset();
        // The source would deliver again after its failure; the reader must not ask.
        MemorySource source(c.data, c.chunks, c.failAt);
        EXPECT_EQ(ReadAll(source), c.records);
        // A read count equal to failAt shows that nothing was asked after the -1.
        EXPECT_EQ(source.reads(), c.failAt);
    }
}

TEST_F(NuggetRecordReaderTest, SourceClaimingMoreThanAskedEndsTheRecords) {
    class Overdelivering : public ByteSource {
    public:
        int Read(char* buffer, uint32_t length) override {
            std::memset(buffer, 'z', std::min<uint32_t>(length, 2));
            // This claims one byte more than asked for, which the reader must treat as the end of
            // the records.
            return static_cast<int>(length) + 1;
        }
    } source;
    EXPECT_EQ(ReadAll(source), std::vector<std::string>{});
}

TEST_F(NuggetRecordReaderTest, ResetStartsTheNextMemberAfresh) {
    MemorySource first("a\nb\n");
    RecordView r;
    ASSERT_TRUE(reader.NextRecord(first, r));
    // HasPosition is true once a record has been returned from a source, and false after Reset.
    EXPECT_TRUE(reader.HasPosition());
    // The caller stopped after messageCount records: "b" must not leak into the next member.
    reader.Reset();
    EXPECT_FALSE(reader.HasPosition());
    MemorySource second("c\n");
    EXPECT_EQ(ReadAll(second), std::vector<std::string>{"c"});
    reader.Reset();
    MemorySource third("d\n");
    EXPECT_EQ(ReadAll(third), std::vector<std::string>{"d"});
}

// ---------------------------------------------------------------------------
// Record fields

struct RecordCase {
    const char* name;
    RecordLayout layout;
    std::string record;
    // A field that cannot be read leaves the value from before the call, so the expected 0x777 or
    // 13 marks a value that was carried over.
    uint64_t timeMs;  // after the call, from 0x777 before
    int32_t pri;      // after the call, from 13 before
    std::string text;
};

TEST(ParseRecord, ReadsFieldsAtTheLayoutOffsets) {
    const RecordLayout L1 = RecordLayout::Layout1;
    const RecordLayout L2 = RecordLayout::Layout2;
    // In layout 1 the time is read from offset 0 and the pri from offset 26, 16 digits plus "
    // 00000010 ". The text always starts at offset 30.
    const std::string t1 = "0000018d2c5a1234";
    const std::vector<RecordCase> cases = {
        {"layout 1", L1, MakeRecord(1, 0x18d2c5a1234, 134, "hello world"), 0x18d2c5a1234, 134, "hello world"},
        {"layout 2", L2, MakeRecord(4, 0x18d2c5a1234, 34, "hi"), 0x18d2c5a1234, 34, "hi"},
        {"layout 1 record read as layout 2", L2, MakeRecord(1, 0x1, 134, std::string(40, 'm')), 0x777, 13,
         std::string(3, 'm')},
        {"time without digits is carried", L1, "zz" + MakeRecord(1, 5, 7, "t").substr(2), 0x777, 7, "t"},
        {"pri without digits is carried", L1, t1 + " 00000010 abc t", 0x18d2c5a1234, 13, "t"},
        {"white space before the values", L1, "  \t 1a2b" + std::string(18, ' ') + "\t-7 text", 0x1a2b, -7, "text"},
        {"signed pri", L1, t1 + " 00000010 +12 x", 0x18d2c5a1234, 12, "x"},
        {"upper-case time", L1, "00000000ABCDEF12" + std::string(14, ' ') + "x", 0xABCDEF12, 13, "x"},
        {"time of more than 16 digits takes 16", L1, "123456789abcdef0f" + std::string(13, ' ') + "x",
         0x123456789abcdef0, 13, "x"},
        {"largest time", L1, "ffffffffffffffff" + std::string(14, ' ') + "x", UINT64_MAX, 13, "x"},
        {"pri above the 32-bit range clamps", L1, t1 + " 00000010 99999999999 x", 0x18d2c5a1234, INT32_MAX, "9999999 x"},
        {"pri below the 32-bit range clamps", L1, t1 + " 00000010 -2147483649", 0x18d2c5a1234, INT32_MIN, "7483649"},
        {"pri at the lower bound", L1, t1 + " 00000010 -2147483648", 0x18d2c5a1234, INT32_MIN, "7483648"},
        {"pri at the upper bound", L1, t1 + " 00000010 2147483647", 0x18d2c5a1234, INT32_MAX, "483647"},
        {"pri just above the upper bound", L1, t1 + " 00000010 2147483648", 0x18d2c5a1234, INT32_MAX, "483648"},
        {"empty record", L1, "", 0x777, 13, ""},
        {"layout 1 record ending inside the time", L1, "1a", 0x1a, 13, ""},
        {"layout 1 record ending before the pri", L1, t1 + " 00000010", 0x18d2c5a1234, 13, ""},
        {"layout 1 record ending inside the pri", L1, t1 + " 00000010 4", 0x18d2c5a1234, 4, ""},
        {"layout 1 record ending at the text", L1, t1 + " 00000010   4 ", 0x18d2c5a1234, 4, ""},
        {"layout 2 record ending before the time", L2, std::string(37, '1'), 0x777, 13, ""},
        {"layout 2 record ending inside the time", L2, std::string(37, ' ') + "abc", 0xabc, 13, ""},
        {"blank time field runs to the record's end", L2, std::string(50, ' '), 0x777, 13, ""},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size copy, so that any read past the terminator is caught.
        std::unique_ptr<char[]> bytes(new char[c.record.size() + 1]);
        std::memcpy(bytes.get(), c.record.data(), c.record.size());
        bytes[c.record.size()] = '\0';
        const RecordView record{bytes.get(), c.record.size()};

        uint64_t timeMs = 0x777;
        // 99 shows whether ParseRecord sets the length in every case.
        size_t textLength = 99;
        const char* text = ParseRecord(record, c.layout, timeMs, textLength);
        int32_t pri = 13;
        // The pri is read by a separate call, from the same record and layout.
        ParseRecordPri(record, c.layout, pri);
        EXPECT_EQ(timeMs, c.timeMs);
        EXPECT_EQ(pri, c.pri);
        EXPECT_EQ(std::string(text, textLength), c.text);
        // The text pointer must lead to a terminated string even when the record ends before the
        // text offset.
        EXPECT_EQ(text[textLength], '\0');
    }
}

}  // namespace
}  // namespace zarn
