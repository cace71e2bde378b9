// The run driver, its run log and status texts, and the Processing Threads:
// whole runs into temporary folders, steered through the window's callbacks
// the way the dialog steers them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>

#include <sys/stat.h>

#include "engine/threadcontext.h"
#include "engine/zarnconverterutils.h"
#include "support/datafolder.h"
#include "support/manualclock.h"
#include "support/runhelpers.h"
#include "support/scriptedfilesystem.h"
#include "support/tempdir.h"

namespace zarn {
namespace {

using test::RunRecord;

const std::string kSeparator(72, '=');
// A script that has not reached its end after this many polls (a minute)
// releases everything, so that a fault fails the test instead of hanging it.
constexpr int kGiveUpPolls = 1200;

int Count(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

int CountContaining(const std::vector<std::string>& texts, const std::string& part) {
    return static_cast<int>(
        std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; }));
}

int IndexOf(const std::vector<std::string>& texts, const std::string& text) {
    auto it = std::find(texts.begin(), texts.end(), text);
    return it == texts.end() ? -1 : static_cast<int>(it - texts.begin());
}

// The rest of each "Processing Thread[i] ..." line, by thread number.
std::map<int, std::vector<std::string>> ThreadLines(const std::vector<std::string>& texts) {
    static const std::regex line(R"(^Processing Thread\[(\d+)\] (.*)$)");
    std::map<int, std::vector<std::string>> byThread;
    for (const std::string& text : texts) {
        std::smatch m;
        if (std::regex_match(text, m, line)) byThread[std::stoi(m[1])].push_back(m[2]);
    }
    return byThread;
}

std::vector<std::string> LinesOf(const RunRecord& run, const std::string& fileName) {
    auto it = run.files.find(fileName);
    return it == run.files.end() ? std::vector<std::string>{} : test::SplitLines(it->second);
}

// The output file of a device's archive "<ip>_0001.dat" written by thread 0, below the format folder.
std::string FileOf(const std::string& ip) { return "collector7__fw01__" + ip + "__0.1.log"; }

// The run's last lines are the summary between separators, after the join;
// the summary is also the last status text. Returns the summary.
std::string TailSummary(const RunRecord& run) {
    const std::vector<std::string>& t = run.texts;
    if (t.size() < 4 || run.callbacks.statuses.empty()) {
        ADD_FAILURE() << "run too short:\n" << run.log;
        return "";
    }
    EXPECT_EQ(t[t.size() - 4], "Worker threads finished");
    EXPECT_EQ(t[t.size() - 3], kSeparator);
    EXPECT_EQ(t[t.size() - 1], kSeparator);
    EXPECT_EQ(run.callbacks.statuses.back(), t[t.size() - 2]);
    return t[t.size() - 2];
}

// A completed run: its summary, and the engine's counts and error flag after it.
void ExpectCompleted(const RunRecord& run, const std::string& summary, int64_t matching, int64_t total,
                     bool errors) {
    EXPECT_EQ(TailSummary(run), summary);
    EXPECT_EQ(run.errorsOccurred, errors);
    EXPECT_EQ(run.totalMessages, total);
    EXPECT_EQ(run.matchingMessages, matching);
}

// The clock a run measures its duration with: the run's first reading of the
// time of day gives `start`, every later one (the run log's stamps, the end)
// `start + elapsed`. Intervals and waits are the machine's own.
class RunLasting final : public Clock {
public:
    explicit RunLasting(int64_t elapsed, int64_t start = 1614607509) : start_(start), elapsed_(elapsed) {}
    std::chrono::steady_clock::time_point Now() override { return Clock::Native().Now(); }
    std::chrono::system_clock::time_point WallNow() override {
        return std::chrono::system_clock::time_point(std::chrono::seconds(readings_++ == 0 ? start_ : start_ + elapsed_));
    }
    void SleepFor(std::chrono::steady_clock::duration duration) override { Clock::Native().SleepFor(duration); }

private:
    int64_t start_;
    int64_t elapsed_;
    std::atomic<int> readings_{0};
};

// ---- Runs shared by several tests; each is run once, when first needed ----

// A caller's list of three empty device folders on 64 threads (100 asked for).
const RunRecord& EmptyDevicesRun() {
    static const RunRecord run = [] {
        test::TempDir dir;
        std::string data = dir.Path("data"), out = dir.Path("out");
        test::MakeFolders(out);
        test::ExportSettings s;
        for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
            s.devices.push_back(data + "/Firewall/" + ip);
            test::MakeFolders(s.devices.back());
        }
        s.format = Simple;
        s.utcStart = -5;
        s.utcEnd = -7;
        s.threads = 100;
        ZARNConverterUtils engine;
        return test::RecordRun(engine, data, out, s);
    }();
    return run;
}

// Two devices found by the Locator Thread, 4 and 6 messages, with an
// expression that does not compile.
const RunRecord& LocatorRun() {
    static const RunRecord run = [] {
        test::TempDir dir;
        std::string data = dir.Path("data"), out = dir.Path("out");
        test::MakeFolders(out);
        test::PutArchive(data + "/Firewall/10.0.0.1/y2020", "10.0.0.1_0001.dat", test::Messages("alpha", 4));
        test::PutArchive(data + "/Linux/192.168.1.20/y2021", "192.168.1.20_0001.dat", test::Messages("beta", 6));
        test::ExportSettings s;
        s.format = Tidebridge;
        s.utcStart = 1577836800;
        s.utcEnd = 1893456000;
        s.regexFilter = "(";
        s.exclude = true;
        s.threads = 2;
        s.clean = true;
        s.limit = true;
        ZARNConverterUtils engine;
        RunLasting clock(7);
        engine.runClock = &clock;
        return test::RecordRun(engine, data, out, s);
    }();
    return run;
}

// A data folder without devices.
const RunRecord& NoDevicesRun() {
    static const RunRecord run = [] {
        test::TempDir dir;
        std::string data = dir.Path("data"), out = dir.Path("out");
        test::MakeFolders(out);
        test::MakeFolders(data + "/Firewall");
        test::ExportSettings s;
        s.format = Syslog5424;
        s.utcStart = 1588723200;
        s.utcEnd = 1588809600;
        s.regexFilter = "fw\\d+";
        s.threads = 8;
        s.clean = true;
        ZARNConverterUtils engine;
        return test::RecordRun(engine, data, out, s);
    }();
    return run;
}

// A 20,000-character data folder path (it cannot be searched) and a format
// value outside the three.
const RunRecord& LongInputRun() {
    static const RunRecord run = [] {
        test::TempDir dir;
        std::string out = dir.Path("out");
        test::MakeFolders(out);
        std::string input = dir.path() + "/";
        while (input.size() < 20000) input += static_cast<char>('a' + input.size() % 26);
        test::ExportSettings s;
        s.format = 7;
        s.threads = 1;
        ZARNConverterUtils engine;
        return test::RecordRun(engine, input, out, s);
    }();
    return run;
}

// ---- Run log ----

struct StampRow {
    int64_t utcSeconds;
    const char* fileStamp;
    const char* lineStamp;
};

TEST(RunLog, StampsAreUtc) {
    const StampRow rows[] = {
        {0, "19700101T000000", "19700101T00:00:00.000Z"},
        {951782400, "20000229T000000", "20000229T00:00:00.000Z"},
        {1614607509, "20210301T140509", "20210301T14:05:09.000Z"},
        {4102444799, "20991231T235959", "20991231T23:59:59.000Z"},
    };
    for (const StampRow& row : rows) {
        EXPECT_EQ(RunLogFileStamp(row.utcSeconds), row.fileStamp) << row.utcSeconds;
        EXPECT_EQ(RunLogLineStamp(row.utcSeconds), row.lineStamp) << row.utcSeconds;
    }
    EXPECT_EQ("ZARNExportUtility-" + RunLogFileStamp(1614607509) + ".log", "ZARNExportUtility-20210301T140509.log");
}

TEST(RunLog, LinesAreStampBlankTextAndLineFeed) {
    test::TempDir dir;
    ZARNConverterUtils engine;
    engine.settings.output = dir.path();
    test::ResetCallbacks();
    engine.statusCallback = test::RecordStatus;
    std::string longText;
    for (int i = 0; i < 20000; ++i) longText += static_cast<char>('a' + i % 26);

    int64_t before = std::time(nullptr);
    ASSERT_TRUE(engine.OpenRunLog());
    engine.LogMessage("", false, true);
    engine.LogMessage("shown only", true, false);
    engine.LogMessage("shown and logged", true, true);
    {
        ThreadContext ctx(&engine, 0);
        ctx.Log("%s", longText.c_str());
    }
    engine.CloseRunLog();
    EXPECT_FALSE(engine.RunLogOpen());
    engine.LogMessage("after the close", true, true);
    int64_t after = std::time(nullptr);

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    bool nameMatches = false;
    for (int64_t t = before; t <= after; ++t) nameMatches |= names[0] == "ZARNExportUtility-" + RunLogFileStamp(t) + ".log";
    EXPECT_TRUE(nameMatches) << names[0];

    std::string log = test::ReadFile(dir.Path(names[0]));
    const std::vector<std::string> texts = {"", "shown and logged", longText.substr(0, 16383)};
    std::vector<std::string> lines = test::SplitLines(log);
    ASSERT_EQ(lines.size(), texts.size()) << log.substr(0, 400);
    EXPECT_EQ(log.back(), '\n');
    EXPECT_EQ(log.find('\r'), std::string::npos);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string stamp = lines[i].substr(0, 22);
        bool stampMatches = false;
        for (int64_t t = before; t <= after; ++t) stampMatches |= stamp == RunLogLineStamp(t);
        EXPECT_TRUE(stampMatches) << stamp;
        EXPECT_EQ(lines[i].substr(22), " " + texts[i]) << "line " << i;
    }
    EXPECT_EQ(test::Callbacks().statuses,
              (std::vector<std::string>{"shown only", "shown and logged", "after the close"}));
}

// A run on a clock of the test's: the run log's name, its stamps and the
// summary's duration are the clock's times. Its waits (the progress polls,
// the wait for the Processing Threads) move the clock on instead of sleeping,
// so the run ends later on the clock than it began.
TEST(RunLog, NameStampsAndDurationFollowTheEnginesClock) {
    test::TempDir dir;
    std::string data = dir.Path("data"), out = dir.Path("out");
    test::MakeFolders(out);
    test::PutArchive(data + "/Firewall/10.0.0.1/y2021", "10.0.0.1_0001.dat", test::Messages("m", 3));
    const int64_t startSeconds = 1614607509;  // 2021-03-01 14:05:09 UTC
    const auto startMs = std::chrono::milliseconds(startSeconds * 1000 + 900);
    test::ManualClock clock{std::chrono::system_clock::time_point(startMs)};
    ZARNConverterUtils engine;
    engine.runClock = &clock;
    test::ExportSettings s;
    s.devices = {data + "/Firewall/10.0.0.1"};
    s.threads = 1;
    RunRecord run = test::RecordRun(engine, data, out, s);
    ASSERT_TRUE(run.ran);

    // Nothing waits after the summary: the clock stands at the run's end.
    const int64_t endSeconds =
        std::chrono::floor<std::chrono::seconds>(startMs + clock.Elapsed()).count();
    ASSERT_GE(endSeconds, startSeconds + 1) << "the wait for the Processing Threads is a second";
    EXPECT_EQ(run.logNames, (std::vector<std::string>{"ZARNExportUtility-20210301T140509.log"}));
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.front().substr(0, 22), "20210301T14:05:09.000Z");
    EXPECT_EQ(run.lines.back().substr(0, 22), RunLogLineStamp(endSeconds));
    const int64_t elapsed = endSeconds - startSeconds;
    ExpectCompleted(run,
                    " Export of 1 ZARN Devices Completed in " + DurationText(elapsed) +
                        ", 3 matching messages of 3 messages total, " + std::to_string(3 / elapsed) + " EPS",
                    3, 3, false);
}

// Holds the first commit of the run log until the test opens the gate, and
// notes how much of the log each commit covered; Commit runs before each.
class LogCommitGate {
public:
    void Commit(WritableFile* file) {
        // The log is written unbuffered: its size is what is on the disk.
        const uint64_t size = file->Size();
        std::unique_lock<std::mutex> lock(mutex_);
        commitSizes.push_back(size);
        if (commitSizes.size() == 1) held = true;
        changed_.notify_all();
        if (held) {
            if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; })) gateTimedOut = true;
            held = false;
        }
    }
    bool WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return held; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool IsHeld() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held;
    }
    // Whether a commit began with the log at least `size` bytes long.
    bool WaitForCommitOf(uint64_t size) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            return !commitSizes.empty() && commitSizes.back() >= size;
        });
    }

    std::vector<uint64_t> commitSizes;
    bool held = false;
    bool gateTimedOut = false;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Every line is committed, but the threads writing lines never wait for a
// commit: a commit costs what the disk takes to make all output written
// before it durable.
TEST(RunLog, LinesAreCommittedWhileTheirWritersGoOn) {
    test::TempDir dir;
    LogCommitGate gate;
    test::ScriptedFileSystem fs(FileSystem::Native(),
                                {{.call = test::FsCall::SyncLog,
                                  .before = [&gate](const test::CallInfo& call) { gate.Commit(call.file); }}});
    {
        ZARNConverterUtils engine(fs);
        engine.settings.output = dir.path();
        ASSERT_TRUE(engine.OpenRunLog());
        engine.LogMessage("first", false, true);
        ASSERT_TRUE(gate.WaitUntilHeld());
        for (int i = 0; i < 50; ++i) {
            ThreadContext ctx(&engine, i % 4);
            ctx.Log("line %d", i);
        }
        // All 51 lines were written while the first commit was still held.
        EXPECT_TRUE(gate.IsHeld());
        gate.Open();
        // The lines written meanwhile are committed without waiting for the
        // log to be closed.
        ASSERT_FALSE(engine.results().runLogPath.empty());
        const uint64_t size = std::filesystem::file_size(engine.results().runLogPath);
        EXPECT_TRUE(gate.WaitForCommitOf(size));
        engine.CloseRunLog();
        EXPECT_EQ(test::SplitLines(test::ReadFile(engine.results().runLogPath)).size(), 51u);
        EXPECT_FALSE(gate.gateTimedOut);
        // The 50 lines written during the held commit shared one commit
        // instead of queueing 50 behind it (the close adds at most one).
        EXPECT_LE(gate.commitSizes.size(), 3u);
    }
}

// ---- Header, settings block and normalisation, per run ----

struct HeaderRow {
    std::string name;
    const RunRecord& (*run)();
    // As the caller passed them.
    int devices;
    const char* formatTag;
    int64_t utcStart;
    int64_t utcEnd;
    std::string regexFilter;
    bool exclude;
    int32_t threads;
    bool clean;
    bool limit;
    // As the engine stored them.
    int32_t storedThreads;
    int64_t storedUtcStart;
    int64_t storedUtcEnd;
    std::string storedRegexFilter;
};

const HeaderRow kHeaderRows[] = {
    {"CallersListOf3On100Threads", EmptyDevicesRun, 3, "SIMPLE", -5, -7, "", false, 100, false, false, 64, 0, 0, ""},
    {"LocatorWithInvalidRegex", LocatorRun, 0, "TIDEBRIDGE", 1577836800, 1893456000, "(", true, 2, true, true, 2,
     1577836800, 1893456000, ""},
    {"NoDevicesSyslog", NoDevicesRun, 0, "5424SYSLOG", 1588723200, 1588809600, "fw\\d+", false, 8, true, false, 8,
     1588723200, 1588809600, "fw\\d+"},
    {"LongInputOtherFormat", LongInputRun, 0, "SIMPLE", 0, 0, "", false, 1, false, false, 1, 0, 0, ""},
};

void PrintTo(const HeaderRow& row, std::ostream* os) { *os << row.name; }

const char* TrueFalse(bool value) { return value ? "TRUE" : "FALSE"; }

class RunHeaderTest : public ::testing::TestWithParam<HeaderRow> {};

TEST_P(RunHeaderTest, SettingsBlockShowsTheValuesAsPassed) {
    const HeaderRow& row = GetParam();
    const RunRecord& run = row.run();
    ASSERT_TRUE(run.ran);
    // Texts are cut to 16,383 characters, the "  input=" label included.
    const std::vector<std::string> expected = {
        "",
        kSeparator,
        "Starting Data Export...",
        ("  input=" + run.input).substr(0, 16383),
        "  devices=" + std::to_string(row.devices),
        "  output=" + run.output,
        std::string("  format=") + row.formatTag,
        "  utcStart=" + std::to_string(row.utcStart),
        "  utcEnd=" + std::to_string(row.utcEnd),
        "  regexFilter=" + row.regexFilter,
        std::string("  exclude=") + TrueFalse(row.exclude),
        "  threads=" + std::to_string(row.threads),
        std::string("  clean=") + TrueFalse(row.clean),
        std::string("  limit=") + TrueFalse(row.limit),
        kSeparator,
        "Estimating the number of ZARN devices...",
    };
    ASSERT_GE(run.texts.size(), expected.size()) << run.log;
    EXPECT_EQ(std::vector<std::string>(run.texts.begin(), run.texts.begin() + expected.size()), expected);
    // The empty text: the stamp and one blank, nothing else.
    EXPECT_EQ(run.lines[0].size(), 23u);
    EXPECT_EQ(run.lines[0].back(), ' ');
    // The check of a bad expression runs before the log exists.
    EXPECT_EQ(CountContaining(run.texts, "Invalid Regex"), 0);
}

TEST_P(RunHeaderTest, StoresNormalisedSettings) {
    const HeaderRow& row = GetParam();
    const RunRecord& run = row.run();
    EXPECT_EQ(run.threads, row.storedThreads);
    EXPECT_EQ(run.utcStart, row.storedUtcStart);
    EXPECT_EQ(run.utcEnd, row.storedUtcEnd);
    EXPECT_EQ(run.regexFilter, row.storedRegexFilter);
    EXPECT_FALSE(run.running);
    EXPECT_FALSE(run.aborted);
}

TEST_P(RunHeaderTest, OneLogInTheOutputFolderWithStampedLines) {
    const RunRecord& run = GetParam().run();
    ASSERT_EQ(run.logNames.size(), 1u);
    std::smatch name;
    ASSERT_TRUE(std::regex_match(run.logNames[0], name, std::regex(R"(ZARNExportUtility-(\d{8}T\d{6})\.log)")))
        << run.logNames[0];
    ASSERT_FALSE(run.log.empty());
    EXPECT_EQ(run.log.back(), '\n');
    EXPECT_EQ(run.log.find('\r'), std::string::npos);
    // Only the stamp is matched: std::regex recurses per character and would
    // overflow the stack on the 20,000-character lines.
    static const std::regex stamp(R"(^(\d{8}T\d\d):(\d\d):(\d\d)\.000Z $)");
    std::string firstStamp;
    for (const std::string& text : run.lines) {
        std::smatch m;
        const std::string head = text.substr(0, 23);
        ASSERT_TRUE(std::regex_match(head, m, stamp)) << text.substr(0, 200);
        if (firstStamp.empty()) firstStamp = m[1].str() + m[2].str() + m[3].str();
    }
    // The name is the time the log was created, at or before its first line.
    EXPECT_LE(name[1].str(), firstStamp);
}

INSTANTIATE_TEST_SUITE_P(Runs, RunHeaderTest, ::testing::ValuesIn(kHeaderRows),
                         [](const auto& info) { return info.param.name; });

// ---- Duration and summaries ----

TEST(RunDriverSummary, DurationText) {
    const std::pair<int64_t, const char*> rows[] = {
        {0, "00 seconds"},
        {5, "05 seconds"},
        {59, "59 seconds"},
        {60, "01 minutes, 00 seconds"},
        {125, "02 minutes, 05 seconds"},
        {3599, "59 minutes, 59 seconds"},
        {3600, "01 hours, 00 minutes"},
        {3725, "01 hours, 02 minutes"},
        {86399, "23 hours, 59 minutes"},
        {86400, "1 days,  00 hours"},
        {90061, "1 days,  01 hours"},
        {1000000, "11 days,  13 hours"},
    };
    for (const auto& [seconds, text] : rows) EXPECT_EQ(DurationText(seconds), text) << seconds;
}

TEST(RunDriverSummary, LocatorRunCompletesWithEveryMessageDespiteTheBadExpression) {
    const RunRecord& run = LocatorRun();
    ASSERT_TRUE(run.ran);
    ExpectCompleted(run,
                    " Export of 2 ZARN Devices Completed in 07 seconds, 10 matching messages of 10 messages total, 1 EPS",
                    10, 10, false);
    // Without a filter every message reaches its file.
    size_t written = 0;
    for (const auto& [name, contents] : run.files) written += test::SplitLines(contents).size();
    EXPECT_EQ(written, 10u);
    EXPECT_EQ(CountContaining(run.texts, "ABORTING"), 0);
    // The Locator's count is announced after the search.
    int found = IndexOf(run.texts, "Starting Export of 2 ZARN Devices...");
    EXPECT_GT(found, IndexOf(run.texts, "Estimating the number of ZARN devices..."));
    EXPECT_GT(found, IndexOf(run.texts, "Locator Thread Finished"));
    int starting = IndexOf(run.texts, "Starting 2 Worker threads");
    EXPECT_GT(starting, found);
    EXPECT_GT(IndexOf(run.texts, "Waiting for 2 Worker threads to finish"), starting);

    // The run's totals are the sums of what the threads counted per archive.
    static const std::regex archiveSummary(R"( (\d+) matching messages out of (\d+) messages total in \d+ in Archive File )");
    int64_t matched = 0, total = 0;
    int archives = 0;
    for (const std::string& text : run.texts) {
        std::smatch m;
        if (!std::regex_search(text, m, archiveSummary)) continue;
        ++archives;
        matched += std::stoll(m[1]);
        total += std::stoll(m[2]);
    }
    EXPECT_EQ(archives, 2);
    EXPECT_EQ(matched, run.matchingMessages);
    EXPECT_EQ(total, run.totalMessages);
}

// On the system clock.
TEST(RunDriverSummary, EmptyDevicesGiveZeroEpsAfterAtLeastOneSecond) {
    const RunRecord& run = EmptyDevicesRun();
    ASSERT_TRUE(run.ran);
    static const std::regex summary(
        R"(^ Export of 3 ZARN Devices Completed in (.+), 0 matching messages of 0 messages total, 0 EPS$)");
    std::string text = TailSummary(run);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, summary)) << text;
    EXPECT_NE(m[1].str(), "00 seconds");
    EXPECT_FALSE(run.errorsOccurred);
    EXPECT_GE(run.wallTime, std::chrono::milliseconds(1000));
}

TEST(RunDriverSummary, DurationAndRateFollowTheClock) {
    test::TempDir dir;
    std::string data = dir.Path("data"), out = dir.Path("out");
    test::MakeFolders(out);
    test::PutArchive(data + "/Firewall/10.0.0.1/y2021", "10.0.0.1_0001.dat", test::Messages("m", 1000));
    const std::string counts = ", 1000 matching messages of 1000 messages total, ";
    const std::pair<int64_t, std::string> rows[] = {
        {0, " Export of 1 ZARN Devices Completed in 00 seconds" + counts + "1000 EPS"},
        {1, " Export of 1 ZARN Devices Completed in 01 seconds" + counts + "1000 EPS"},
        {3, " Export of 1 ZARN Devices Completed in 03 seconds" + counts + "333 EPS"},
        {90061, " Export of 1 ZARN Devices Completed in 1 days,  01 hours" + counts + "0 EPS"},
        // A clock set back during the run.
        {-5, " Export of 1 ZARN Devices Completed in 00 seconds" + counts + "1000 EPS"},
    };
    for (const auto& [elapsed, summary] : rows) {
        SCOPED_TRACE(elapsed);
        ZARNConverterUtils engine;
        RunLasting clock(elapsed);
        engine.runClock = &clock;
        test::ExportSettings s;
        s.devices = {data + "/Firewall/10.0.0.1"};
        s.threads = 1;
        s.clean = true;
        RunRecord run = test::RecordRun(engine, data, out, s);
        ASSERT_TRUE(run.ran);
        ExpectCompleted(run, summary, 1000, 1000, false);
        std::filesystem::remove(out + "/" + run.logNames.back());
    }
}

TEST(RunDriverSummary, NoDevicesEndsBetweenSeparatorsAndStillReturnsTrue) {
    const RunRecord& run = NoDevicesRun();
    ASSERT_TRUE(run.ran);
    EXPECT_EQ(run.callbacks.statuses,
              (std::vector<std::string>{"Starting Data Export...", "Estimating the number of ZARN devices...",
                                        "No ZARN Devices found to export"}));
    ASSERT_GE(run.texts.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(run.texts.end() - 3, run.texts.end()),
              (std::vector<std::string>{kSeparator, "No ZARN Devices found to export", kSeparator}));
    EXPECT_EQ(CountContaining(run.texts, "Worker threads"), 0);
    EXPECT_TRUE(run.callbacks.progress.empty());
    EXPECT_FALSE(run.running);
}

TEST(RunDriverSummary, RunThatCannotStartReturnsFalseAndReportsNothing) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    // An empty output folder would put the log at the root.
    auto logsAtRoot = [] {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/", ec)) {
            std::string name = entry.path().filename().string();
            if (name.rfind("ZARNExportUtility-", 0) == 0) names.insert(name);
        }
        return names;
    };
    const std::set<std::string> rootBefore = logsAtRoot();
    const std::pair<const char*, std::string> rows[] = {
        {"empty output", ""},
        {"missing output", dir.Path("missing")},
    };
    for (const auto& [name, output] : rows) {
        ZARNConverterUtils engine;
        test::ExportSettings s;
        s.devices = {dir.Path("data/10.0.0.1")};
        RunRecord run = test::RecordRun(engine, dir.Path("data"), output, s);
        EXPECT_FALSE(run.ran) << name;
        EXPECT_TRUE(run.callbacks.statuses.empty()) << name;
        EXPECT_TRUE(run.callbacks.progress.empty()) << name;
        EXPECT_FALSE(run.running) << name;
        EXPECT_FALSE(engine.RunLogOpen()) << name;
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_EQ(logsAtRoot(), rootBefore);
}

// ---- Status and progress ----

TEST(RunDriverStatus, StatusTextsOfARunInOrderAndProgressEndsAt100) {
    const RunRecord& run = LocatorRun();
    ASSERT_TRUE(run.ran);
    static const std::regex processing(
        R"(^Processing \d of 2 ZARN Devices, \d Remaining, (Please wait working\.\.\.| \.\.Please wait working \.\.\.\.)$)");
    std::vector<std::string> steps;
    for (const std::string& status : run.callbacks.statuses) {
        if (status.rfind("Processing ", 0) == 0) {
            EXPECT_TRUE(std::regex_match(status, processing)) << status;
        } else {
            steps.push_back(status);
        }
    }
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.end() - 1),
              (std::vector<std::string>{"Starting Data Export...", "Estimating the number of ZARN devices...",
                                        "Starting Export of 2 ZARN Devices...", "Worker threads finished"}));
    EXPECT_EQ(steps.back(), run.texts[run.texts.size() - 2]);
    // Each of them is also a run-log line.
    for (const std::string& step : steps) EXPECT_EQ(Count(run.texts, step), 1) << step;

    const std::vector<int32_t>& progress = run.callbacks.progress;
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GE(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
}

// ---- Processing Threads ----

TEST(ProcessingThreads, MoreThreadsThanDevicesEndAtOnce) {
    const RunRecord& run = EmptyDevicesRun();
    ASSERT_TRUE(run.ran);
    int starting = IndexOf(run.texts, "Starting 64 Worker threads");
    int waiting = IndexOf(run.texts, "Waiting for 64 Worker threads to finish");
    EXPECT_GT(starting, IndexOf(run.texts, "Starting Export of 3 ZARN Devices..."));
    EXPECT_GT(waiting, starting);

    auto byThread = ThreadLines(run.texts);
    ASSERT_EQ(byThread.size(), 64u);
    EXPECT_EQ(byThread.begin()->first, 0);
    EXPECT_EQ(byThread.rbegin()->first, 63);
    int working = 0;
    for (const auto& [index, lines] : byThread) {
        ASSERT_GE(lines.size(), 2u) << index;
        EXPECT_EQ(lines.front(), "Started") << index;
        EXPECT_EQ(lines.back(), "Finished") << index;
        if (lines.size() > 2) ++working;
        // Every thread has ended before the run waits for the threads.
        std::string finished = "Processing Thread[" + std::to_string(index) + "] Finished";
        EXPECT_LT(IndexOf(run.texts, finished), waiting) << index;
    }
    EXPECT_GE(working, 1);
    EXPECT_LE(working, 3);
    // Each device is searched once.
    for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        EXPECT_EQ(CountContaining(run.texts, std::string("Searching Directory ") + run.input + "/Firewall/" + ip + " "),
                  1)
            << ip;
    }
}

TEST(ProcessingThreads, OneDeviceOn64ThreadsWithABrokenArchiveThenAClearRun) {
    test::TempDir dir;
    std::string data = dir.Path("data"), out = dir.Path("out");
    test::MakeFolders(out);
    std::string device = data + "/Linux/192.168.1.20";
    test::PutArchive(device + "/y2021", "192.168.1.20_0001.dat", test::Messages("kept", 5));
    test::PutFile(device + "/y2021/192.168.1.20_0002.dat", "this is not an archive");
    test::ExportSettings s;
    s.devices = {device};
    s.threads = 64;
    ZARNConverterUtils engine;
    RunLasting clock(7);
    engine.runClock = &clock;
    RunRecord run = test::RecordRun(engine, data, out, s);
    ASSERT_TRUE(run.ran);
    ExpectCompleted(run,
                    " Export of 1 ZARN Devices Completed in 07 seconds, 5 matching messages of 5 messages total, 0 EPS."
                    "  Some ERRORS Occurred (See LogFile)",
                    5, 5, true);
    EXPECT_GE(CountContaining(run.texts, "ERROR"), 1);

    // Each of the two archives is read by one thread; besides those, only the
    // device's own thread (it names the walk's lines) has work lines. All 64 end.
    auto byThread = ThreadLines(run.texts);
    ASSERT_EQ(byThread.size(), 64u);
    int working = 0, readers = 0;
    for (const auto& [index, lines] : byThread) {
        EXPECT_EQ(lines.back(), "Finished") << index;
        if (lines.size() > 2) ++working;
        const auto reads = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("Reading Nugget Archive File") != std::string::npos;
        });
        if (reads > 0) ++readers;
    }
    EXPECT_GE(working, 1);
    EXPECT_LE(working, 3);
    EXPECT_GE(readers, 1);
    EXPECT_LE(readers, 2);
    static const std::regex reading(R"(^Processing Thread\[(\d+)\] \.\. Reading Nugget Archive File ".*_0001\.dat" \.\.\.$)");
    int worker = -1;
    for (const std::string& text : run.texts) {
        std::smatch m;
        if (std::regex_match(text, m, reading)) worker = std::stoi(m[1]);
    }
    ASSERT_NE(worker, -1);
    ASSERT_EQ(run.files.size(), 1u);
    EXPECT_EQ(run.files.begin()->first,
              std::string("collector7__fw01__192.168.1.20__") + std::to_string(worker) + ".1.log");
    EXPECT_EQ(test::SplitLines(run.files.begin()->second).size(), 5u);

    // The next run starts without the error.
    test::MakeFolders(dir.Path("empty"));
    test::ExportSettings none;
    RunRecord next = test::RecordRun(engine, dir.Path("empty"), out, none);
    ASSERT_TRUE(next.ran);
    EXPECT_FALSE(next.errorsOccurred);
}

// ---- Pause and abort, from the window's side of the progress loop ----

// Devices 10.0.0.1 .. 10.0.0.n, each with one archive of `messages` messages.
std::vector<std::string> MakeDevices(const std::string& data, int n, int messages = 3) {
    std::vector<std::string> devices;
    for (int i = 1; i <= n; ++i) {
        std::string ip = "10.0.0." + std::to_string(i);
        devices.push_back(data + "/Firewall/" + ip);
        test::PutArchive(devices.back() + "/y2021", ip + "_0001.dat", test::Messages("message of " + ip, messages));
    }
    return devices;
}

struct PauseScript {
    ZARNConverterUtils* engine = nullptr;
    test::GatedFileSystem* gate = nullptr;
    std::vector<std::string> devices;
    int step = 0;
    int pausedAt = 0;
    int resumedAt = 0;
    int heldPolls = 0;
    std::vector<int32_t> devicesLeftWhilePaused;
    int quietFrom = 0;  // polls while the thread is held in the third device
    int quietPolls = 0;
    int pausedAgainAt = 0;
    bool pausedAfterAbort = true;
    bool abortedAfterAbort = false;
    bool gaveUp = false;
};
PauseScript pauseScript;

// Pauses while the thread is inside the first device and holds the pause for
// 30 polls, resumes, lets 30 polls pass without a change while the thread is
// inside the third device, pauses again and aborts there.
void PauseDispatch() {
    PauseScript& s = pauseScript;
    int poll = ++test::Callbacks().polls;
    if (poll > kGiveUpPolls && s.step < 4) {
        s.gaveUp = true;
        s.step = 4;
        s.engine->RequestAbort();
        s.gate->ReleaseAll();
    }
    switch (s.step) {
    case 0:
        if (s.gate->IsWaitingAt(s.devices[0])) {
            s.engine->paused = true;
            s.pausedAt = poll;
            s.step = 1;
        }
        break;
    case 1:
        // The first device is empty: released, the thread is back at the
        // device list at once, where the pause must hold it.
        if (s.heldPolls == 0) s.gate->Release(s.devices[0]);
        s.devicesLeftWhilePaused.push_back(s.engine->GetDeviceCount());
        if (++s.heldPolls == 30) {
            s.engine->paused = false;
            s.resumedAt = poll;
            s.step = 2;
        }
        break;
    case 2:
        if (!s.gate->IsWaitingAt(s.devices[2])) break;
        if (s.quietPolls++ == 0) s.quietFrom = poll;
        if (s.quietPolls == 30) {
            s.engine->paused = true;
            s.pausedAgainAt = poll;
            s.step = 3;
        }
        break;
    case 3:
        s.engine->RequestAbort();
        s.pausedAfterAbort = s.engine->paused;
        s.abortedAfterAbort = s.engine->aborted;
        s.gate->Release(s.devices[2]);
        s.step = 4;
        break;
    default:
        break;
    }
}

bool TakeAllPreviewLines(std::deque<std::string>& lines) {
    lines.clear();
    return true;
}

TEST(RunControl, PauseHoldsTheDevicesAndAbortWhilePausedEndsTheRun) {
    test::TempDir dir;
    std::string data = dir.Path("data"), out = dir.Path("out");
    test::MakeFolders(out);
    test::GatedFileSystem gate;
    ZARNConverterUtils engine(gate);
    RunLasting clock(7);
    engine.runClock = &clock;
    pauseScript = PauseScript{};
    pauseScript.engine = &engine;
    pauseScript.gate = &gate;
    pauseScript.devices = MakeDevices(data, 6);
    std::filesystem::remove_all(pauseScript.devices[0] + "/y2021");
    gate.Hold(pauseScript.devices[0]);
    gate.Hold(pauseScript.devices[2]);
    engine.dispatchCallback = PauseDispatch;
    engine.previewCallback = TakeAllPreviewLines;
    test::ExportSettings s;
    s.devices = pauseScript.devices;
    s.threads = 1;
    RunRecord run = test::RecordRun(engine, data, out, s);
    ASSERT_TRUE(run.ran);
    const PauseScript& script = pauseScript;
    ASSERT_FALSE(script.gaveUp) << run.log;
    ASSERT_FALSE(gate.TimedOut());
    ASSERT_EQ(script.step, 4);

    // While paused no device is taken, and the paused text is shown once.
    const std::string firstPause = "Processing Paused on 1 of 6 ZARN Devices, 6 Remaining";
    EXPECT_EQ(script.devicesLeftWhilePaused, std::vector<int32_t>(30, 5));
    const test::CallbackLog& callbacks = run.callbacks;
    std::vector<std::string> duringPause;
    int firstAfterResume = -1;
    for (size_t i = 0; i < callbacks.statuses.size(); ++i) {
        int poll = callbacks.statusPolls[i];
        if (poll >= script.pausedAt && poll < script.resumedAt) duringPause.push_back(callbacks.statuses[i]);
        if (poll == script.resumedAt && firstAfterResume < 0) firstAfterResume = static_cast<int>(i);
    }
    EXPECT_EQ(duringPause, std::vector<std::string>{firstPause});
    EXPECT_EQ(Count(run.texts, firstPause), 1);
    // Resuming refreshes the status in the next poll.
    ASSERT_GE(firstAfterResume, 0);
    EXPECT_TRUE(std::regex_search(callbacks.statuses[firstAfterResume],
                                  std::regex(R"(^Processing \d of 6 ZARN Devices, \d Remaining, )")))
        << callbacks.statuses[firstAfterResume];

    // With nothing changing the status moves its dots every 23rd poll only,
    // and such refreshes are shown but not logged.
    std::vector<std::string> quiet;
    for (size_t i = 0; i < callbacks.statuses.size(); ++i) {
        int poll = callbacks.statusPolls[i];
        if (poll >= script.quietFrom && poll < script.pausedAgainAt) quiet.push_back(callbacks.statuses[i]);
    }
    EXPECT_GE(quiet.size(), 1u);
    EXPECT_LE(quiet.size(), 3u);
    EXPECT_GE(CountContaining(quiet, "Processing 3 of 6 ZARN Devices, 4 Remaining, "), 1)
        << testing::PrintToString(quiet);
    int shown = 0, logged = 0;
    for (const std::string& status : callbacks.statuses) shown += status.rfind("Processing ", 0) == 0 ? 1 : 0;
    for (const std::string& text : run.texts) {
        if (text.rfind("Processing ", 0) != 0 || text.rfind("Processing Thread[", 0) == 0) continue;
        ++logged;
        EXPECT_GE(Count(callbacks.statuses, text), 1) << text;
    }
    EXPECT_LT(logged, shown);

    // The abort lifts the pause, is shown and logged, and ends the run after
    // the third device, which is taken but not exported.
    const std::string secondPause = "Processing Paused on 3 of 6 ZARN Devices, 4 Remaining";
    EXPECT_EQ(Count(callbacks.statuses, secondPause), 1);
    EXPECT_FALSE(script.pausedAfterAbort);
    EXPECT_TRUE(script.abortedAfterAbort);
    EXPECT_EQ(Count(callbacks.statuses, "Aborting processing, Please wait..."), 1);
    EXPECT_EQ(Count(run.texts, "Aborting processing, Please wait..."), 1);
    EXPECT_EQ(TailSummary(run), " Export Aborted after 3 ZARN Devices in 07 seconds of processing");
    EXPECT_EQ(run.devicesLeft, 3);
    for (int i = 3; i < 6; ++i) EXPECT_EQ(CountContaining(run.texts, pauseScript.devices[i]), 0) << i;
    EXPECT_EQ(run.files.size(), 1u);
    EXPECT_EQ(LinesOf(run, FileOf("10.0.0.2")).size(), 3u);
    // The abort switched the preview off; the flag is cleared for the next run.
    EXPECT_FALSE(run.previewOn);
    EXPECT_FALSE(run.aborted);
    EXPECT_FALSE(run.paused);
}

struct AbortScript {
    ZARNConverterUtils* engine = nullptr;
    test::GatedFileSystem* gate = nullptr;
    std::string heldDevice;
    bool done = false;
};
AbortScript abortScript;

// Aborts while the thread is inside the held device.
void AbortDispatch() {
    AbortScript& s = abortScript;
    int poll = ++test::Callbacks().polls;
    if (!s.done && (s.gate->IsWaitingAt(s.heldDevice) || poll > kGiveUpPolls)) {
        s.engine->RequestAbort();
        s.gate->ReleaseAll();
        s.done = true;
    }
}

struct AbortRow {
    const char* name;
    bool firstDeviceBroken;
    const char* summary;
};

void PrintTo(const AbortRow& row, std::ostream* os) { *os << row.name; }

class AbortTest : public ::testing::TestWithParam<AbortRow> {};

TEST_P(AbortTest, SummaryReportsTheDevicesTaken) {
    const AbortRow& row = GetParam();
    test::TempDir dir;
    std::string data = dir.Path("data"), out = dir.Path("out");
    test::MakeFolders(out);
    std::vector<std::string> devices = MakeDevices(data, 3);
    if (row.firstDeviceBroken) test::PutFile(devices[0] + "/y2021/10.0.0.1_0001.dat", "this is not an archive");
    test::GatedFileSystem gate;
    ZARNConverterUtils engine(gate);
    RunLasting clock(7);
    engine.runClock = &clock;
    abortScript = AbortScript{&engine, &gate, devices[1]};
    gate.Hold(devices[1]);
    engine.dispatchCallback = AbortDispatch;
    test::ExportSettings s;
    s.devices = devices;
    s.threads = 1;
    RunRecord run = test::RecordRun(engine, data, out, s);
    ASSERT_TRUE(run.ran);
    ASSERT_TRUE(abortScript.done);
    EXPECT_FALSE(gate.TimedOut());
    EXPECT_EQ(TailSummary(run), row.summary);
    EXPECT_EQ(run.errorsOccurred, row.firstDeviceBroken);
    EXPECT_EQ(run.devicesLeft, 1);
    EXPECT_EQ(CountContaining(run.texts, devices[2]), 0);
    EXPECT_FALSE(run.aborted);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AbortTest,
    ::testing::Values(AbortRow{"Clean", false, " Export Aborted after 2 ZARN Devices in 07 seconds of processing"},
                      AbortRow{"WithErrors", true,
                               " Export Aborted after 2 ZARN Devices in 07 seconds of processing, with ERRORS (See LogFile)"}),
    [](const auto& info) { return std::string(info.param.name); });

// An abort asked for while the archive bytes of every device are measured for
// the progress line ends that walk at the next device, not after all of them.
struct MeasureAbortScript {
    ZARNConverterUtils* engine = nullptr;
    int calls = 0;
    int64_t bytesAtAbort = -1;
};
MeasureAbortScript measureAbortScript;

void AbortAtThirdDispatch() {
    MeasureAbortScript& s = measureAbortScript;
    if (++s.calls != 3) return;
    s.bytesAtAbort = s.engine->results().totalArchiveBytes;
    s.engine->RequestAbort();
}

TEST(RunControl, AbortEndsTheMeasuringOfArchiveBytes) {
    test::TempDir dir;
    std::string data = dir.Path("data"), out = dir.Path("out");
    test::MakeFolders(out);
    std::vector<std::string> devices = MakeDevices(data, 40);
    std::vector<int64_t> sizes;
    for (const std::string& device : devices) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(device)) {
            if (entry.is_regular_file()) sizes.push_back(static_cast<int64_t>(entry.file_size()));
        }
    }
    ASSERT_EQ(sizes.size(), 40u);
    std::sort(sizes.rbegin(), sizes.rend());
    ZARNConverterUtils engine;
    engine.settings.measureArchiveBytes = true;
    engine.dispatchCallback = AbortAtThirdDispatch;
    measureAbortScript = MeasureAbortScript{&engine};
    test::ExportSettings s;  // the devices found by the Locator Thread
    s.threads = 2;
    RunRecord run = test::RecordRun(engine, data, out, s);
    ASSERT_TRUE(run.ran);
    // Two devices measured before the abort, none after it.
    EXPECT_GT(measureAbortScript.bytesAtAbort, 0);
    EXPECT_LE(measureAbortScript.bytesAtAbort, sizes[0] + sizes[1]);
    EXPECT_EQ(engine.results().totalArchiveBytes, measureAbortScript.bytesAtAbort);
    EXPECT_EQ(TailSummary(run).rfind(" Export Aborted after ", 0), 0u) << TailSummary(run);
    EXPECT_TRUE(run.files.empty());
}

// ---- Preview hand-over ----

struct PreviewScript {
    ZARNConverterUtils* engine = nullptr;
    test::GatedFileSystem* gate = nullptr;
    std::vector<std::string> devices;
    int step = 0;
    bool gaveUp = false;
    std::vector<size_t> batches;             // lines offered per call
    std::vector<bool> workerRunningAtCall;   // whether thread 0 still ran
    std::vector<std::string> taken;
    size_t takePerCall = 0;  // 0: all
    bool full = false;       // the callback reports a full window
};
PreviewScript previewScript;

bool RecordingPreview(std::deque<std::string>& lines) {
    PreviewScript& s = previewScript;
    s.batches.push_back(lines.size());
    // The run has one thread.
    s.workerRunningAtCall.push_back(s.engine->RunningThreads() > 0);
    size_t take = s.takePerCall == 0 ? lines.size() : std::min(s.takePerCall, lines.size());
    for (size_t i = 0; i < take; ++i) {
        s.taken.push_back(std::move(lines.front()));
        lines.pop_front();
    }
    return !s.full;
}

// Lets the only thread export the only device inside one dispatch, so that
// it ends with all its lines still queued.
void FinishInsideDispatch() {
    PreviewScript& s = previewScript;
    ++test::Callbacks().polls;
    if (s.step == 0) {
        s.gate->Release(s.devices[0]);
        if (!test::WaitUntil([&] { return s.engine->RunningThreads() == 0; })) s.gaveUp = true;
        s.step = 1;
    }
}

TEST(Preview, AtMost20000LinesPerRunAndTheLastOnesAfterTheThreadsEnded) {
    test::TempDir dir;
    std::string data = dir.Path("data"), out = dir.Path("out");
    test::MakeFolders(out);
    std::string device = data + "/Firewall/10.0.0.1";
    test::PutArchive(device + "/y2021", "10.0.0.1_0001.dat", test::Messages("previewed", 25000));
    test::GatedFileSystem gate;
    ZARNConverterUtils engine(gate);
    RunLasting clock(7);
    engine.runClock = &clock;
    previewScript = PreviewScript{};
    previewScript.engine = &engine;
    previewScript.gate = &gate;
    previewScript.devices = {device};
    gate.Hold(device);
    engine.dispatchCallback = FinishInsideDispatch;
    engine.previewCallback = RecordingPreview;
    test::ExportSettings s;
    s.devices = {device};
    s.threads = 1;
    RunRecord run = test::RecordRun(engine, data, out, s);
    ASSERT_TRUE(run.ran);
    const PreviewScript& script = previewScript;
    ASSERT_FALSE(script.gaveUp);
    ExpectCompleted(
        run, " Export of 1 ZARN Devices Completed in 07 seconds, 25000 matching messages of 25000 messages total, 3571 EPS",
        25000, 25000, false);

    // One hand-over, after the thread had ended, of the first 20,000 lines.
    std::vector<std::string> lines = LinesOf(run, FileOf("10.0.0.1"));
    ASSERT_EQ(lines.size(), 25000u);
    EXPECT_EQ(script.batches, std::vector<size_t>{20000});
    EXPECT_EQ(script.workerRunningAtCall, std::vector<bool>{false});
    EXPECT_TRUE(script.taken == std::vector<std::string>(lines.begin(), lines.begin() + 20000));
    EXPECT_EQ(run.previewLineCount, 20000);
    EXPECT_TRUE(run.previewOn);
}

// Lets the first device go, then the second once the preview is off.
void FullWindowDispatch() {
    PreviewScript& s = previewScript;
    int poll = ++test::Callbacks().polls;
    if (poll > kGiveUpPolls && s.step < 2) {
        s.gaveUp = true;
        s.gate->ReleaseAll();
        s.step = 2;
    }
    if (s.step == 0) {
        s.gate->Release(s.devices[0]);
        s.step = 1;
    } else if (s.step == 1 && s.engine->previewCallback == nullptr && s.gate->IsWaitingAt(s.devices[1])) {
        s.gate->Release(s.devices[1]);
        s.step = 2;
    }
}

TEST(Preview, FullWindowSwitchesThePreviewOffAndTheExportGoesOn) {
    test::TempDir dir;
    std::string data = dir.Path("data"), out = dir.Path("out");
    test::MakeFolders(out);
    test::GatedFileSystem gate;
    ZARNConverterUtils engine(gate);
    RunLasting clock(7);
    engine.runClock = &clock;
    previewScript = PreviewScript{};
    previewScript.engine = &engine;
    previewScript.gate = &gate;
    previewScript.devices = MakeDevices(data, 2, 10);
    for (const std::string& device : previewScript.devices) gate.Hold(device);
    previewScript.takePerCall = 4;
    previewScript.full = true;
    engine.dispatchCallback = FullWindowDispatch;
    engine.previewCallback = RecordingPreview;
    test::ExportSettings s;
    s.devices = previewScript.devices;
    s.threads = 1;
    RunRecord run = test::RecordRun(engine, data, out, s);
    ASSERT_TRUE(run.ran);
    const PreviewScript& script = previewScript;
    ASSERT_FALSE(script.gaveUp);
    ExpectCompleted(run,
                    " Export of 2 ZARN Devices Completed in 07 seconds, 20 matching messages of 20 messages total, 2 EPS",
                    20, 20, false);

    // Asked once; it took the first four lines from the front.
    std::vector<std::string> first = LinesOf(run, FileOf("10.0.0.1"));
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(LinesOf(run, FileOf("10.0.0.2")).size(), 10u);
    EXPECT_EQ(script.batches.size(), 1u);
    EXPECT_EQ(script.taken, std::vector<std::string>(first.begin(), first.begin() + 4));
    EXPECT_EQ(Count(run.texts, "Preview callback window buffer has reached the max full limit"), 1);
    EXPECT_FALSE(run.previewOn);
    // Nothing of the second device was queued.
    EXPECT_GE(run.previewLineCount, 4);
    EXPECT_LE(run.previewLineCount, 10);
}

}  // namespace
}  // namespace zarn
