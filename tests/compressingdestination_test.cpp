// Compressed lines for a sink: each piece the sink takes is one whole member
// of whole lines, so that the pieces of several threads may follow one
// another in any order and still read as one stream.
#include <gtest/gtest.h>

#include <libdeflate.h>
#if ZARN_HAVE_ZSTD
#include <zstd.h>
#endif

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "output/compressingdestination.h"
#include "output/compression.h"
#include "output/destination.h"

namespace zarn {
namespace {

// One call's bytes, with the line count given alongside them (0 for plain Write).
struct Piece {
    std::string bytes;
    uint64_t lines;
};

class CapturingSink final : public LineSink {
public:
    // Compressed output must arrive only through WriteMember, so any call here fails the test; the
    // call is still recorded so the counts stay meaningful.
    bool Write(const char* data, size_t length) override {
        ADD_FAILURE() << "compressed bytes handed over as plain lines";
        pieces.push_back({std::string(data, length), 0});
        return true;
    }
    bool WriteMember(const char* data, size_t length, uint64_t lines) override {
        pieces.push_back({std::string(data, length), lines});
        return true;
    }
    std::vector<Piece> pieces;
};

class RecordingEvents final : public DestinationEvents {
public:
    void DestinationError(const char* text) override { errors.emplace_back(text); }
    void DestinationNote(const char*) override {}
    void DestinationStopsRun() override { ++stops; }
    // Reports stopping once any stop has been requested.
    bool RunStopping() const override { return stops > 0; }
    std::vector<std::string> errors;
    int stops = 0;
};

class FailingCompressor final : public BlockCompressor {
public:
    // Leaves 10 bytes in the member and still reports failure, so the test can check that a
    // half-made member never reaches the sink.
    bool Compress(const char*, size_t, std::vector<char>& member) override {
        member.assign(10, 'x');
        return false;
    }
    size_t Bound(size_t size) const override { return size; }
};

// The text of `bytes` when they are exactly one whole member; false when they
// are not (damaged, cut, or more than one).
bool DecompressOne(Compression compression, const std::string& bytes, std::string& text) {
    if (compression == Compression::Gzip) {
        // A gzip member needs at least its 10-byte header and its 8-byte trailer.
        if (bytes.size() < 18) return false;
        // The trailer holds the text's size (below 4 GiB here).
        const auto* end = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size());
        // ISIZE is little-endian in the last four bytes; for text under 4 GiB it is the exact text
        // length.
        const size_t size = end[-4] | (end[-3] << 8) | (end[-2] << 16) | (size_t{end[-1]} << 24);
        text.assign(size, '\0');
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        size_t in = 0;
        size_t out = 0;
        const libdeflate_result r =
            libdeflate_gzip_decompress_ex(d, bytes.data(), bytes.size(), text.data(), text.size(), &in, &out);
        libdeflate_free_decompressor(d);
        // All input must be consumed, so two concatenated members fail, and the output must match
        // the trailer's size.
        return r == LIBDEFLATE_SUCCESS && in == bytes.size() && out == size;
    }
#if ZARN_HAVE_ZSTD
    // The first frame's size equals the whole length only when there is exactly one frame.
    if (ZSTD_findFrameCompressedSize(bytes.data(), bytes.size()) != bytes.size()) return false;
    const unsigned long long size = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
    // The frame must record its content size so the buffer can be sized before decompressing.
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return false;
    text.assign(static_cast<size_t>(size), '\0');
    const size_t n = ZSTD_decompress(text.data(), text.size(), bytes.data(), bytes.size());
    return !ZSTD_isError(n) && n == size;
#else
    return false;
#endif
}

std::vector<Compression> Methods() {
    std::vector<Compression> methods = {Compression::Gzip};
    // Gzip is always tested; zstd is tested only when the build has it.
    if (CompressionAvailable(Compression::Zstd)) methods.push_back(Compression::Zstd);
    return methods;
}

// Lines of many lengths, some far longer than others, none alike.
std::vector<std::string> SomeLines(size_t totalBytes) {
    std::vector<std::string> lines;
    size_t total = 0;
    for (size_t i = 0; total < totalBytes; ++i) {
        std::string line = "line " + std::to_string(i) + " ";
        // Every 50th line gets up to 9000 letters and the others up to 300; for example, i = 50
        // gives 395950 mod 9000 = 8950, and i = 1 gives 7919 mod 300 = 119.
        line.append((i * 7919) % (i % 50 == 0 ? 9000 : 300), static_cast<char>('a' + i % 26));
        // The +1 is the newline that each line gets when joined.
        total += line.size() + 1;
        lines.push_back(std::move(line));
    }
    return lines;
}

// The pieces' texts, each checked to be one whole member of whole lines,
// with the line count handed over with it.
std::vector<std::string> MemberTexts(Compression compression, const std::vector<Piece>& pieces) {
    std::vector<std::string> texts;
    for (const Piece& piece : pieces) {
        std::string text;
        EXPECT_TRUE(DecompressOne(compression, piece.bytes, text)) << "piece " << texts.size() << " is not one member";
        if (!text.empty()) {
            EXPECT_EQ(text.back(), '\n') << "piece " << texts.size() << " splits a line";
        }
        EXPECT_EQ(piece.lines, static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')));
        texts.push_back(std::move(text));
    }
    return texts;
}

TEST(CompressingDestinationTest, MembersAreWholeAndEndAtTheBlockSize) {
    const std::vector<std::string> lines = SomeLines(kCompressionBlockSize * 5 / 2);
    std::string all;
    for (const std::string& line : lines) all += line + '\n';
    for (Compression compression : Methods()) {
        SCOPED_TRACE(CompressionName(compression));
        CapturingSink sink;
        RecordingEvents events;
        {
            CompressingDestination destination(sink, BlockCompressor::Create(compression, 1), events, false);
            for (const std::string& line : lines) {
                EXPECT_TRUE(destination.WriteLine(line.data(), line.size()));
                // Without members at Nugget Files, a Nugget File's start ends none.
                destination.BeginNuggetFile();
            }
            destination.Close();
        }
        const std::vector<std::string> texts = MemberTexts(compression, sink.pieces);
        ASSERT_EQ(texts.size(), 3u);
        std::string joined;
        for (size_t i = 0; i < texts.size(); ++i) {
            joined += texts[i];
            if (i + 1 == texts.size()) break;
            // A full block: the line that filled it ends the member.
            const size_t lastLine = texts[i].size() - 1 - texts[i].rfind('\n', texts[i].size() - 2);
            EXPECT_GE(texts[i].size(), kCompressionBlockSize) << i;
            // The member reaches the block size, but without its last line it does not, so the
            // member ended on the line that crossed the block size.
            EXPECT_LT(texts[i].size() - lastLine, kCompressionBlockSize) << i;
        }
        // The members read in order must give back every line unchanged.
        EXPECT_EQ(joined, all);
        EXPECT_TRUE(events.errors.empty());
    }
}

TEST(CompressingDestinationTest, MembersEndWhereAskedAndTheEndIsNeverEmpty) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> nuggetFiles;  // the lines of each
        std::vector<std::string> members;                   // their texts
    };
    // An empty Nugget File gives no member, but a stream with no lines at all still ends with one
    // empty member.
    const Case cases[] = {
        {"a member per Nugget File", {{"a", "b"}, {"c"}, {}, {"d"}}, {"a\nb\n", "c\n", "d\n"}},
        {"no lines: one member of none", {{}, {}}, {""}},
    };
    for (Compression compression : Methods()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(CompressionName(compression)) + ": " + c.name);
            CapturingSink sink;
            RecordingEvents events;
            {
                // With the final true, every BeginNuggetFile ends the open member, as the expected
                // members show.
                CompressingDestination destination(sink, BlockCompressor::Create(compression, 3), events, true);
                for (const std::vector<std::string>& nuggetFile : c.nuggetFiles) {
                    destination.BeginNuggetFile();
                    for (const std::string& line : nuggetFile) destination.WriteLine(line.data(), line.size());
                }
                destination.Close();
                // Closed twice (the thread's end, then the destructor): nothing more.
                destination.Close();
            }
            EXPECT_EQ(MemberTexts(compression, sink.pieces), c.members);
        }
    }
}

TEST(CompressingDestinationTest, AMemberThatCannotBeMadeStopsTheRunAndHandsOverNothing) {
    CapturingSink sink;
    RecordingEvents events;
    {
        CompressingDestination destination(sink, std::make_unique<FailingCompressor>(), events, true);
        // Buffering the first line succeeds; after the Nugget File's start, the next write is
        // expected to fail.
        EXPECT_TRUE(destination.WriteLine("first", 5));
        destination.BeginNuggetFile();
        EXPECT_FALSE(destination.WriteLine("second", 6));
        destination.Close();
    }
    // Neither the failed member nor anything from Close reaches the sink, and the failure is
    // reported exactly once, with exactly one stop.
    EXPECT_TRUE(sink.pieces.empty());
    EXPECT_EQ(events.errors.size(), 1u);
    EXPECT_EQ(events.stops, 1);
}

}  // namespace
}  // namespace zarn
