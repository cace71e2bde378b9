// The archive export drives the thread's destination alone: a destination
// that records its calls takes every kept line, the opens, commits and
// cut-backs, and no output file is made. Commits come on their budget, not
// at every archive's end, and at the thread's end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/devicewalk.h"
#include "engine/exportstate.h"
#include "engine/threadcontext.h"
#include "engine/zarnconverterutils.h"
#include "output/destination.h"
#include "support/datafolder.h"
#include "support/manualclock.h"
#include "support/tempdir.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// Stands in for the thread's output: each call is appended as a short string to a vector the
// caller owns, so a case can compare the whole call order at once, and Open can be set to fail.
class RecordingDestination final : public LineDestination {
public:
    // The destination keeps only a reference to calls, so the vector must outlive it; both tests
    // declare calls before the ThreadContext that owns the destination and read it after that
    // context is gone.
    RecordingDestination(std::vector<std::string>& calls, bool openFails) : calls_(calls), openFails_(openFails) {}

    void BeginArchive(const std::string&, const std::string& stem) override { calls_.push_back("begin " + stem); }
    bool IsOpen() const override { return open_; }
    // The open is recorded before the failure check, so a failing open still shows as "open hostA
    // fw01" in the expected calls; on success it reports one output named "file" at size 0 and
    // marks itself open.
    bool Open(const char* host, const char* appName, OutputSizes& opened) override {
        calls_.push_back(std::string("open ") + host + " " + appName);
        if (openFails_) return false;
        opened["file"] = 0;
        open_ = true;
        return true;
    }
    // Records exactly length bytes, then hands the same text to onLine if one is set; it never
    // reports a write failure, so every ending in these tests comes from Open or from the
    // archive's data.
    bool WriteLine(const char* line, size_t length) override {
        calls_.push_back("line " + std::string(line, length));
        if (onLine) onLine(std::string(line, length));
        return true;
    }
    void BeginNuggetFile() override { calls_.push_back("nugget"); }
    void CutBackNuggetFile() override { calls_.push_back("cut nugget"); }
    bool Commit(OutputSizes&) override {
        calls_.push_back("commit");
        return true;
    }
    void Committed() override { calls_.push_back("committed"); }
    void CutBack() override { calls_.push_back("cut back"); }
    // Clearing open_ here means IsOpen is false again once an archive ends, so the next archive
    // would have to open anew.
    void EndArchive() override {
        calls_.push_back("end");
        open_ = false;
    }
    void Close() override { calls_.push_back("close"); }
    // Zero unless a test sets recordDelay; the clock test sets 2000 ms and checks that exactly
    // this much is waited at the thread's end.
    std::chrono::milliseconds RecordDelay() const override { return recordDelay; }

    std::chrono::milliseconds recordDelay{0};
    // Called after each line is recorded.
    std::function<void(const std::string& line)> onLine;

private:
    std::vector<std::string>& calls_;
    bool openFails_;
    bool open_ = false;
};

// Every Nugget File starts at 1000 ms; the expected lines show a second message at 2000, e.g.
// "alpha 1" of hostA.
test::NuggetSpec Nugget(const std::string& host, const std::string& prefix, int count) {
    test::NuggetSpec spec;
    spec.host = host;
    spec.firstTimeMs = 1000;
    spec.messages = test::Messages(prefix, count);
    return spec;
}

// Builds the string a recorded kept line becomes, "line " plus the tidebridge fields; for example
// Line("hostB", 1000, "beta 0") gives "line [fw01] [hostB] [a] [1000] [] beta 0".
std::string Line(const std::string& host, int64_t timeMs, const std::string& text) {
    return "line [fw01] [" + host + "] [a] [" + std::to_string(timeMs) + "] [] " + text;
}

TEST(DestinationTest, ArchiveExportDrivesTheDestinationAlone) {
    struct Case {
        const char* name;
        bool incremental;
        bool damagedSecond;  // the second Nugget File fails its CRC-32
        bool openFails;
        std::string regex;
        int expectedResult;
        std::vector<std::string> expectedCalls;
    };
    // The destination is opened only at the first kept line, with that line's host: under the
    // "beta" filter two "nugget" calls come first and the open names hostB. When the open fails,
    // the next recorded call is close (or cut back in an incremental run), and the result is 0.
    const std::vector<Case> cases = {
        {"plain, every line",
         false, false, false, "", 1,
         {"begin a", "nugget", "open hostA fw01", Line("hostA", 1000, "alpha 0"), Line("hostA", 2000, "alpha 1"),
          "nugget", Line("hostB", 1000, "beta 0"), "nugget", Line("hostC", 1000, "gamma 0"), "end", "close"}},
        {"plain, a filter keeps the second Nugget File only: its source opens",
         false, false, false, "beta", 1,
         {"begin a", "nugget", "nugget", "open hostB fw01", Line("hostB", 1000, "beta 0"), "nugget", "end", "close"}},
        {"plain, a damaged Nugget File keeps its lines",
         false, true, false, "", 1,
         {"begin a", "nugget", "open hostA fw01", Line("hostA", 1000, "alpha 0"), Line("hostA", 2000, "alpha 1"),
          "nugget", Line("hostB", 1000, "Beta 0"), "nugget", Line("hostC", 1000, "gamma 0"), "end", "close"}},
        {"incremental, a damaged Nugget File is cut back, the rest committed at the thread's end",
         true, true, false, "", 1,
         {"begin a", "nugget", "open hostA fw01", Line("hostA", 1000, "alpha 0"), Line("hostA", 2000, "alpha 1"),
          "nugget", Line("hostB", 1000, "Beta 0"), "cut nugget", "nugget", Line("hostC", 1000, "gamma 0"),
          "end", "commit", "committed", "close"}},
        {"a destination that cannot open gives the archive up",
         false, false, true, "", 0,
         {"begin a", "nugget", "open hostA fw01", "close"}},
        {"incremental, a destination that cannot open: back to the last commit",
         true, false, true, "", 0,
         {"begin a", "nugget", "open hostA fw01", "cut back", "commit", "committed", "close"}},
    };
    // Each case gets its own temporary folder, archive, engine and call list, so no state carries
    // over between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string data = dir.Path("data");
        const std::string device = test::Joined(data, "10.1.2.3");
        const std::string archive = test::Joined(device, "a_1.dat");
        std::string bytes = test::MakeArchive(
            {test::MakeNugget(Nugget("hostA", "alpha", 2)), test::MakeNugget(Nugget("hostB", "beta", 1)),
             test::MakeNugget(Nugget("hostC", "gamma", 1))},
            false);
        // One byte of the second Nugget File is changed, and its checksum is left as it was; a
        // plain run still writes "Beta 0", while an incremental run cuts that Nugget File back.
        if (c.damagedSecond) {
            size_t at = bytes.find("beta 0");
            ASSERT_NE(at, std::string::npos);
            bytes[at] = 'B';
        }
        test::PutFile(archive, bytes);
        const std::string out = dir.Path("out");
        test::MakeFolders(out);
        const std::string logs = dir.Path("logs");
        test::MakeFolders(logs);

        ZARNConverterUtils engine;
        engine.settings.input = data;
        engine.settings.output = out;
        engine.settings.format = Tidebridge;
        engine.settings.regexFilter = c.regex;
        engine.settings.runLogFolder = logs;
        std::unique_ptr<ExportState> state;
        // Only incremental cases open and load a state database, in the case's temporary folder; a
        // plain case leaves state null, and the context gets no IncrementalProgress.
        if (c.incremental) {
            std::string error;
            state = ExportState::Open(FileSystem::Native(), dir.Path("state.sqlite"), nullptr, error);
            ASSERT_TRUE(state) << error;
            ASSERT_TRUE(state->Load(error)) << error;
        }
        ASSERT_TRUE(engine.OpenRunLog());
        std::vector<std::string> calls;
        int result = -1;
        {
            ThreadContext ctx(&engine, 0);
            if (state) {
                // As a Processing Thread of an incremental run has it.
                ctx.incremental = std::make_unique<IncrementalProgress>();
                ctx.incremental->state = state.get();
                ctx.syncStarts = true;
            }
            // The context takes ownership of the destination; the call list stays in the test's
            // scope.
            ctx.destination = std::make_unique<RecordingDestination>(calls, c.openFails);
            std::string errorText;
            ASSERT_TRUE(ctx.CompileFilter(errorText)) << errorText;
            result = ExportArchive(ctx, archive, 1);
            // Whether the archive was exported or given up, the context must hold no open archive
            // once ExportArchive returns.
            EXPECT_EQ(ctx.archive, nullptr);
            // The thread's end gives the final entries: the pending commit and committed in an
            // incremental run, and close in every case.
            EndThreadExport(ctx);
        }
        engine.CloseRunLog();
        EXPECT_EQ(result, c.expectedResult);
        EXPECT_EQ(calls, c.expectedCalls);
        // Every line went to the recording destination, so nothing may appear in the output
        // folder.
        EXPECT_TRUE(fs::is_empty(out)) << "the output folder was written to";
    }
}


// An incremental thread measures its commit interval and waits out the
// destination's record delay on the clock it was given: writing the second
// Nugget File takes the interval, so a commit follows it; at the thread's
// end the last commits are recorded once the delay has passed, a wait that
// moves the clock on by the delay and no more.
TEST(DestinationTest, CommitIntervalAndRecordDelayFollowTheThreadsClock) {
    test::TempDir dir;
    const std::string device = test::Joined(dir.Path("data"), "10.1.2.3");
    const std::string archive = test::Joined(device, "a_1.dat");
    test::PutFile(archive, test::MakeArchive({test::MakeNugget(Nugget("hostA", "alpha", 2)),
                                              test::MakeNugget(Nugget("hostB", "beta", 1)),
                                              test::MakeNugget(Nugget("hostC", "gamma", 1))},
                                             false));
    const std::string out = dir.Path("out");
    test::MakeFolders(out);
    ZARNConverterUtils engine;
    engine.settings.input = dir.Path("data");
    engine.settings.output = out;
    engine.settings.format = Tidebridge;
    engine.settings.runLogFolder = dir.path();
    std::string error;
    std::unique_ptr<ExportState> state = ExportState::Open(FileSystem::Native(), dir.Path("state.sqlite"), nullptr, error);
    ASSERT_TRUE(state) << error;
    ASSERT_TRUE(state->Load(error)) << error;

    // The manual clock moves only when SleepFor is called, so every commit decision and wait below
    // depends on these calls alone.
    test::ManualClock clock;
    std::vector<std::string> calls;
    ASSERT_TRUE(engine.OpenRunLog());
    {
        ThreadContext ctx(&engine, 0);
        // Passing the clock makes the thread measure its commit interval and its waits on this
        // clock.
        ctx.incremental = std::make_unique<IncrementalProgress>(clock);
        ctx.incremental->state = state.get();
        ctx.incremental->commitInterval = std::chrono::seconds(5);
        ctx.syncStarts = true;
        auto destination = std::make_unique<RecordingDestination>(calls, false);
        destination->recordDelay = std::chrono::milliseconds(2000);
        // Only the hostB line moves the clock, by 5 s, exactly the interval, so the expected calls
        // show a commit after that Nugget File and none after hostA's.
        destination->onLine = [&clock](const std::string& line) {
            if (line.find("beta") != std::string::npos) clock.SleepFor(std::chrono::seconds(5));
        };
        ctx.destination = std::move(destination);
        std::string errorText;
        ASSERT_TRUE(ctx.CompileFilter(errorText)) << errorText;
        EXPECT_EQ(ExportArchive(ctx, archive, 1), 1);
        EndThreadExport(ctx);
    }
    engine.CloseRunLog();

    EXPECT_EQ(calls, (std::vector<std::string>{
                         "begin a", "nugget", "open hostA fw01", Line("hostA", 1000, "alpha 0"),
                         Line("hostA", 2000, "alpha 1"), "nugget", Line("hostB", 1000, "beta 0"),
                         // the interval has passed
                         "commit", "nugget", Line("hostC", 1000, "gamma 0"), "end",
                         // the thread's end: both commits wait out the delay, then a check of the connection
                         "commit", "commit", "committed", "committed", "close"}));
    // 7000 ms: 5000 from the beta line plus one 2000 ms record delay; the two commits at the
    // thread's end share that single wait rather than taking 2000 ms each.
    EXPECT_EQ(clock.Elapsed(), std::chrono::milliseconds(5000 + 2000));
}

}  // namespace
}  // namespace zarn
