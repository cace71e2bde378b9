/*
 * Checks three things about ThreadContext. Built without an engine, it starts with empty defaults
 * and still accepts log and error calls. Built with an engine, it copies the engine's settings.
 * ResetBuffers clears both the record position and the whole read buffer.
 */
#include "engine/threadcontext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/zarnconverterutils.h"

namespace zarn {
namespace {

TEST(ThreadContext, WithoutEngineHasEmptySettingsAndDropsReports) {
    ThreadContext ctx(nullptr, 3);
    EXPECT_EQ(ctx.threadIndex, 3);
    EXPECT_TRUE(ctx.output.empty());
    EXPECT_TRUE(ctx.settings.regexFilter.empty());
    EXPECT_EQ(ctx.settings.utcStart, 0);
    EXPECT_FALSE(ctx.limit);
    EXPECT_FALSE(ctx.IsRunning());
    EXPECT_FALSE(ctx.IsAborted());
    // With a null engine these calls have nowhere to report to; the test only requires that they
    // return.
    ctx.Log("Processing Thread[%d] ERROR nowhere to go", 3);
    ctx.SetErrorsOccurred();
    // Without an expression every message is kept.
    EXPECT_TRUE(ctx.MatchesRegexFilter("anything", 8));
}

TEST(ThreadContext, CopiesTheEngineSettings) {
    ZARNConverterUtils engine;
    engine.settings.output = "/out";
    engine.settings.format = Syslog5424;
    engine.settings.regexFilter = "error";
    engine.settings.exclude = true;
    engine.settings.utcStart = 86400;
    engine.settings.utcEnd = 172800;
    engine.settings.limit = true;
    ThreadContext ctx(&engine, 1);
    EXPECT_EQ(ctx.output, "/out");
    EXPECT_EQ(ctx.format, Syslog5424);
    EXPECT_EQ(ctx.settings.regexFilter, "error");
    EXPECT_TRUE(ctx.settings.exclude);
    EXPECT_EQ(ctx.settings.utcStart, 86400);
    EXPECT_EQ(ctx.settings.utcEnd, 172800);
    EXPECT_TRUE(ctx.limit);
}

// Serves a fixed text, then the end.
class TextSource final : public ByteSource {
public:
    explicit TextSource(std::string text) : text_(std::move(text)) {}
    int Read(char* buffer, uint32_t length) override {
        // Hands out at most length bytes of what is left, returning 0 once everything has been
        // served.
        size_t n = std::min<size_t>(length, text_.size() - offset_);
        std::memcpy(buffer, text_.data() + offset_, n);
        offset_ += n;
        return static_cast<int>(n);
    }

private:
    std::string text_;
    size_t offset_ = 0;
};

TEST(ThreadContext, ResetBuffersLeavesTheWholeReadBufferZero) {
    ThreadContext ctx(nullptr, 0);
    char* buffer = ctx.readBuffer.get();
    // A text header written by the caller, then records read over it.
    std::memset(buffer, 'h', 300000);
    ctx.NoteReadBufferUse(300000);
    // Two lines, of 700000 and 500000 bytes before their newlines, give the two NextRecord calls
    // below something to return.
    TextSource source(std::string(700000, 'r') + "\n" + std::string(500000, 's') + "\n");
    RecordView record;
    ASSERT_TRUE(ctx.records.NextRecord(source, record));
    ASSERT_TRUE(ctx.records.NextRecord(source, record));
    EXPECT_TRUE(ctx.records.HasPosition());

    ctx.ResetBuffers();
    EXPECT_FALSE(ctx.records.HasPosition());
    // Checks the full kReadBufferSize, not only the bytes the header and the records touched.
    EXPECT_TRUE(std::all_of(buffer, buffer + kReadBufferSize, [](char c) { return c == 0; }));
}

}  // namespace
}  // namespace zarn
