// The archives of one device shared among the Processing Threads: the same
// lines per message source as one thread writes, every archive whole in the
// file of the thread that exported it and in walk order there, the run's
// totals the sums of the archives', and devices reported once their last
// archive is done, also when the run is stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/zarnconverterutils.h"
#include "support/datafolder.h"
#include "support/runhelpers.h"
#include "support/tempdir.h"
#include "engine/exportstate.h"
#include "tools/archivewriter.h"
#include "tools/samplegen.h"

namespace zarn {
namespace {

using Strings = std::vector<std::string>;

struct NuggetRow {
    std::string host;
    int messages;
};

struct ArchiveRow {
    std::string relative;  // below the device folder
    std::string tag;       // starts each of its messages
    std::vector<NuggetRow> nuggets;
};

const char kDevice[] = "Firewall/10.0.0.1";

// Archives of one stem spread over year folders and a nested one, each
// message marked with its archive; one archive's Nugget Files name two hosts,
// and one archive has a stem of its own.
const std::vector<ArchiveRow> kDeviceArchives = {
    {"y2019/10.0.0.1_0001.dat", "a01", {{"h1", 5}, {"h2", 3}}},
    {"y2019/10.0.0.1_0002.dat", "a02", {{"h1", 4}}},
    {"y2019/old/10.0.0.1_0003.dat", "a03", {{"h2", 6}}},
    {"y2020/10.0.0.1_0004.dat", "a04", {{"h1", 1}}},
    {"y2020/10.0.0.1_0005.dat", "a05", {{"h2", 2}, {"h2", 2}}},
    {"y2020/10.0.0.1_0006.dat", "a06", {{"h1", 7}}},
    {"y2020/10.0.0.1_0007.dat", "a07", {{"h1", 3}}},
    {"y2020/10.0.0.9_0001.dat", "a08", {{"h1", 2}}},
    {"y2021/10.0.0.1_0008.dat", "a09", {{"h2", 4}}},
    {"y2021/10.0.0.1_0009.dat", "a10", {{"h1", 5}}},
};

void BuildDevice(const std::string& data) {
    for (const ArchiveRow& row : kDeviceArchives) {
        Strings nuggets;
        int n = 0;
        for (const NuggetRow& nugget : row.nuggets) {
            test::NuggetSpec spec;
            spec.host = nugget.host;
            spec.messages = test::Messages(row.tag + " n" + std::to_string(n++), nugget.messages);
            nuggets.push_back(test::MakeNugget(spec));
        }
        test::PutFile(data + "/" + kDevice + "/" + row.relative, test::MakeArchive(nuggets));
    }
}

void BuildSampleDevice(const std::string& data) {
    sample::SampleOptions options;
    options.out = data;
    options.devices = 1;
    options.archives = 12;
    options.nuggets = 3;
    options.messages = 40;
    options.days = 800;
    sample::SampleReport report;
    std::string error;
    ASSERT_TRUE(sample::GenerateSampleDatabase(options, report, error)) << error;
}

// What the run log says of each archive: the threads its lines name, its
// counts, and the order in which the archives were started.
struct ArchiveLog {
    std::set<int> threads;
    int64_t matched = 0;
    int64_t total = 0;
};

struct RunLog {
    std::map<std::string, ArchiveLog> archives;
    Strings started;  // archive paths by their "Reading" lines
};

RunLog ParseLog(const std::string& log) {
    static const std::regex reading(R"re(^Processing Thread\[(\d+)\] \.+ Reading Nugget Archive File "(.*)" \.\.\.$)re");
    static const std::regex opening(R"re(^Processing Thread\[(\d+)\] \.+ Opening Output File for archive "(.*)"$)re");
    static const std::regex closing(R"re(^Processing Thread\[(\d+)\] \.+ Closing Output file for archive "(.*)" \.\.\.$)re");
    static const std::regex summary(
        R"re(^Processing Thread\[(\d+)\] \.+ (\d+) matching messages out of (\d+) messages total in \d+ in Archive File "(.*)"$)re");
    RunLog parsed;
    for (const std::string& text : test::LogTexts(log)) {
        std::smatch m;
        if (std::regex_match(text, m, reading)) {
            parsed.started.push_back(m[2]);
            parsed.archives[m[2]].threads.insert(std::stoi(m[1]));
        } else if (std::regex_match(text, m, opening) || std::regex_match(text, m, closing)) {
            parsed.archives[m[2]].threads.insert(std::stoi(m[1]));
        } else if (std::regex_match(text, m, summary)) {
            ArchiveLog& archive = parsed.archives[m[4]];
            archive.threads.insert(std::stoi(m[1]));
            archive.matched += std::stoll(m[2]);
            archive.total += std::stoll(m[3]);
        }
    }
    return parsed;
}

// An output file's name without its thread and sequence: the message source.
std::string SourceOf(const std::string& name) {
    static const std::regex pattern(R"re(^(.*)__(\d+)\.\d+\.log$)re");
    std::smatch m;
    return std::regex_match(name, m, pattern) ? std::string(m[1]) : name;
}

int ThreadOf(const std::string& name) {
    static const std::regex pattern(R"re(__(\d+)\.\d+\.log$)re");
    std::smatch m;
    return std::regex_search(name, m, pattern) ? std::stoi(m[1]) : -1;
}

// The sorted lines of every message source.
std::map<std::string, Strings> LinesBySource(const test::ExportResult& result) {
    std::map<std::string, Strings> bySource;
    for (const auto& [name, contents] : result.files) {
        Strings& lines = bySource[SourceOf(name)];
        for (std::string& line : test::SplitLines(contents)) lines.push_back(std::move(line));
    }
    for (auto& [source, lines] : bySource) std::sort(lines.begin(), lines.end());
    return bySource;
}

// The archive tag a tidebridge line of the hand-made device carries.
std::string TagOf(const std::string& line) {
    size_t start = line.find("[] ") + 3;
    return line.substr(start, line.find(' ', start) - start);
}

test::ExportResult Export(const std::string& data, const std::string& out, int threads) {
    ZARNConverterUtils engine;
    test::ExportSettings settings;
    settings.threads = threads;
    return test::RunExportInto(engine, data, out, settings);
}

enum class Database { HandMade, Sample };

class SharedDeviceTest : public ::testing::TestWithParam<std::tuple<Database, int>> {};

TEST_P(SharedDeviceTest, SameLinesPerSourceAsOneThreadAndArchivesWhole) {
    const auto [database, threads] = GetParam();
    test::TempDir dir;
    std::string data = dir.Path("data");
    test::MakeFolders(dir.Path("one"));
    test::MakeFolders(dir.Path("many"));
    if (database == Database::HandMade) {
        BuildDevice(data);
    } else {
        BuildSampleDevice(data);
    }
    test::ExportResult one = Export(data, dir.Path("one"), 1);
    test::ExportResult many = Export(data, dir.Path("many"), threads);
    ASSERT_TRUE(one.ran && many.ran);
    EXPECT_FALSE(many.errors) << many.log;

    EXPECT_EQ(LinesBySource(many), LinesBySource(one));
    EXPECT_EQ(many.totalMessages, one.totalMessages);
    EXPECT_EQ(many.matchingMessages, one.matchingMessages);

    // Every archive is exported once, its lines naming one thread, and the
    // run's totals are the sums of the archives' summaries.
    RunLog oneLog = ParseLog(one.log), manyLog = ParseLog(many.log);
    ASSERT_FALSE(oneLog.started.empty());
    Strings started = manyLog.started;
    std::sort(started.begin(), started.end());
    Strings expectedStarted = oneLog.started;
    std::sort(expectedStarted.begin(), expectedStarted.end());
    EXPECT_EQ(started, expectedStarted);
    int64_t matched = 0, total = 0;
    for (const auto& [path, archive] : manyLog.archives) {
        EXPECT_EQ(archive.threads.size(), 1u) << path;
        matched += archive.matched;
        total += archive.total;
    }
    EXPECT_EQ(matched, many.matchingMessages);
    EXPECT_EQ(total, many.totalMessages);

    if (database != Database::HandMade) return;
    // Each file holds whole archives, exported by its thread, in walk order.
    std::map<std::string, int> walkOrder;
    std::map<std::string, std::string> pathOfTag;
    for (const std::string& path : oneLog.started) {
        for (const ArchiveRow& row : kDeviceArchives) {
            if (path.size() >= row.relative.size() &&
                path.compare(path.size() - row.relative.size(), std::string::npos, row.relative) == 0) {
                walkOrder[row.tag] = static_cast<int>(walkOrder.size());
                pathOfTag[row.tag] = path;
            }
        }
    }
    ASSERT_EQ(walkOrder.size(), kDeviceArchives.size());
    std::map<std::string, Strings> linesOfTag;  // in the order one thread wrote them
    for (const auto& [name, contents] : one.files)
        for (const std::string& line : test::SplitLines(contents)) linesOfTag[TagOf(line)].push_back(line);

    std::set<std::string> seen;
    for (const auto& [name, contents] : many.files) {
        Strings lines = test::SplitLines(contents);
        int lastOrder = -1;
        for (size_t i = 0; i < lines.size();) {
            std::string tag = TagOf(lines[i]);
            ASSERT_TRUE(walkOrder.count(tag)) << lines[i];
            EXPECT_TRUE(seen.insert(tag).second) << tag << " in more than one piece";
            EXPECT_GT(walkOrder[tag], lastOrder) << name << ": " << tag << " out of walk order";
            lastOrder = walkOrder[tag];
            const Strings& expected = linesOfTag[tag];
            Strings block(lines.begin() + static_cast<long>(i),
                          lines.begin() + static_cast<long>(std::min(lines.size(), i + expected.size())));
            EXPECT_EQ(block, expected) << name << ": " << tag;
            i += expected.size();
            const std::set<int>& named = manyLog.archives[pathOfTag[tag]].threads;
            EXPECT_EQ(named, std::set<int>{ThreadOf(name)}) << tag;
        }
    }
    EXPECT_EQ(seen.size(), kDeviceArchives.size());
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, SharedDeviceTest,
                         ::testing::Combine(::testing::Values(Database::HandMade, Database::Sample),
                                            ::testing::Values(1, 2, 3, 8, 64)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == Database::HandMade ? "HandMade" : "Sample") +
                                    "_" + std::to_string(std::get<1>(info.param));
                         });

// ---- Sharing forced: one thread held while it opens an archive ----

struct HoldScript {
    ZARNConverterUtils* engine = nullptr;
    test::GatedFileSystem* gate = nullptr;
    std::string held;
    bool abortOnHold = false;
    bool released = false;
    int polls = 0;
};
HoldScript holdScript;

int RunningWorkers(ZARNConverterUtils& engine) { return engine.RunningThreads(); }

// Releases the held archive once every other thread has ended (or aborts the
// run first, when asked to, as soon as a second thread waits as well).
void ReleaseWhenAlone() {
    HoldScript& s = holdScript;
    if (s.released) return;
    bool giveUp = ++s.polls > 1200;
    bool ready = s.gate->IsWaitingAt(s.held) && RunningWorkers(*s.engine) == 1;
    if (s.abortOnHold) ready = s.gate->IsWaitingAt(s.held) && s.gate->IsWaitingAt(s.engine->settings.input + "/" + kDevice + "/y2020/10.0.0.1_0006.dat");
    if (!ready && !giveUp) return;
    if (s.abortOnHold) s.engine->RequestAbort();
    s.gate->ReleaseAll();
    s.released = true;
}

TEST(SharedDevice, AThreadWithoutADeviceExportsTheArchivesBehindAHeldOne) {
    test::TempDir dir;
    std::string data = dir.Path("data"), out = dir.Path("out");
    test::MakeFolders(out);
    BuildDevice(data);
    std::string first = data + "/" + kDevice + "/y2019/10.0.0.1_0001.dat";
    test::GatedFileSystem gate;
    gate.Hold(first);
    ZARNConverterUtils engine(gate);
    engine.settings.collectReports = true;
    holdScript = HoldScript{&engine, &gate, first};
    engine.dispatchCallback = ReleaseWhenAlone;
    test::ExportSettings settings;
    settings.threads = 2;
    test::ExportResult result = test::RunExportInto(engine, data, out, settings);
    ASSERT_TRUE(result.ran);
    EXPECT_FALSE(gate.TimedOut());
    EXPECT_FALSE(result.errors) << result.log;

    // The other thread exported everything after the held archive before
    // the held one was even started.
    RunLog log = ParseLog(result.log);
    ASSERT_EQ(log.started.size(), kDeviceArchives.size());
    EXPECT_EQ(log.started.back(), first);
    int holder = *log.archives[first].threads.begin();
    for (const auto& [path, archive] : log.archives) {
        if (path != first) {
            EXPECT_EQ(archive.threads, std::set<int>{1 - holder}) << path;
        }
    }

    // One device, reported once its last archive was done, with every
    // archive in walk order and counts that add up to the run's.
    ASSERT_EQ(engine.results().deviceReports.size(), 1u);
    const DeviceReport& device = engine.results().deviceReports.front();
    EXPECT_EQ(device.path, data + "/" + kDevice);
    EXPECT_EQ(device.errors, 0);
    ASSERT_EQ(device.archives.size(), kDeviceArchives.size());
    EXPECT_EQ(device.archives.front().path, first);
    int64_t read = 0;
    for (size_t i = 0; i < device.archives.size(); ++i) {
        read += device.archives[i].messagesRead;
        if (i > 0) {
            EXPECT_EQ(device.archives[i].path, log.started[i - 1]);
        }
    }
    EXPECT_EQ(read, result.totalMessages);
}

TEST(SharedDevice, AStoppedRunReportsOnlyTheArchivesExported) {
    test::TempDir dir;
    std::string data = dir.Path("data"), out = dir.Path("out");
    test::MakeFolders(out);
    BuildDevice(data);
    std::string device = data + "/" + kDevice;
    std::string first = device + "/y2019/10.0.0.1_0001.dat";
    // Both threads are held, then the run is stopped: the first archive and
    // the one the helper reached are finished, nothing after them starts.
    test::GatedFileSystem gate;
    gate.Hold(first);
    gate.Hold(device + "/y2020/10.0.0.1_0006.dat");
    ZARNConverterUtils engine(gate);
    engine.settings.collectReports = true;
    holdScript = HoldScript{&engine, &gate, first, true};
    engine.dispatchCallback = ReleaseWhenAlone;
    test::ExportSettings settings;
    settings.threads = 2;
    test::ExportResult result = test::RunExportInto(engine, data, out, settings);
    ASSERT_TRUE(result.ran);
    EXPECT_FALSE(gate.TimedOut());
    ASSERT_TRUE(holdScript.released);

    RunLog log = ParseLog(result.log);
    Strings exported = log.started;
    std::sort(exported.begin(), exported.end());
    Strings expected;
    for (size_t i = 0; i < 6; ++i) expected.push_back(device + "/" + kDeviceArchives[i].relative);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(exported, expected);
    // The walk's searches are still closed.
    for (const char* folder : {"", "/y2019", "/y2020"})
        EXPECT_NE(result.log.find("Closing Directory Search for " + device + folder + "\n"), std::string::npos) << folder;
    EXPECT_EQ(result.log.find("Searching Directory " + device + "/y2021"), std::string::npos);

    ASSERT_EQ(engine.results().deviceReports.size(), 1u);
    Strings reported;
    int64_t read = 0;
    for (const ArchiveReport& archive : engine.results().deviceReports.front().archives) {
        reported.push_back(archive.path);
        read += archive.messagesRead;
    }
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, expected);
    EXPECT_EQ(read, result.totalMessages);
}

// ---- Incremental runs: an unfinished last Nugget File, wherever it is exported ----

// An archive of a Nugget File "<tag>a" of 3 messages and one "<tag>b" of 50,
// as the appliance writes it; `cut` leaves the second one half written.
std::string GrowingArchive(const std::string& tag, bool cut) {
    auto build = [&](bool both) {
        sample::ArchiveWriter writer(true, 16);
        test::NuggetSpec first;
        first.messages = test::Messages(tag + "a", 3);
        writer.AddMember("nugget0.nug", test::MakeNugget(first), sample::Compression::Deflated);
        if (both) {
            test::NuggetSpec second;
            second.messages = test::Messages(tag + "b", 50);
            writer.AddMember("nugget1.nug", test::MakeNugget(second), sample::Compression::Deflated);
        }
        return writer.Build();
    };
    std::string whole = build(true);
    return cut ? whole.substr(0, build(false).size() + 60) : whole;
}

// The message texts of tidebridge lines, sorted.
Strings MessagesOf(const std::map<std::string, std::string>& files) {
    Strings messages;
    for (const auto& [name, text] : files) {
        if (name.find(kStateFileName) != std::string::npos) continue;
        for (const std::string& line : test::SplitLines(text)) messages.push_back(line.substr(line.find("[] ") + 3));
    }
    std::sort(messages.begin(), messages.end());
    return messages;
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class SharedIncrementalTest : public ::testing::TestWithParam<int> {};

TEST_P(SharedIncrementalTest, OnlyTheNewestArchiveMayEndUnfinished) {
    test::TempDir dir;
    std::string data = dir.Path("data"), out = dir.Path("out");
    test::MakeFolders(out);
    std::string folder = data + "/" + kDevice + "/y2020/";
    Strings archives;
    for (int i = 1; i <= 3; ++i) archives.push_back(folder + "10.0.0.1_000" + std::to_string(i) + ".dat");
    test::PutFile(archives[0], GrowingArchive("p", true));
    test::PutFile(archives[1], GrowingArchive("q", false));
    test::PutFile(archives[2], GrowingArchive("r", true));

    // The held archive is finished last, after the other thread has taken
    // (and finished) the rest of the walk.
    test::GatedFileSystem gate;
    const std::string& held = archives[static_cast<size_t>(GetParam())];
    gate.Hold(held);
    ZARNConverterUtils engine(gate);
    engine.settings.incremental.enabled = true;
    holdScript = HoldScript{&engine, &gate, held};
    engine.dispatchCallback = ReleaseWhenAlone;
    test::ExportSettings settings;
    settings.threads = 2;
    test::ExportResult first = test::RunExportInto(engine, data, out, settings);
    ASSERT_TRUE(first.ran);
    EXPECT_FALSE(gate.TimedOut());
    EXPECT_EQ(ParseLog(first.log).started.back(), held);
    EXPECT_TRUE(first.errors);
    EXPECT_EQ(Occurrences(first.log, "ERROR Nugget File " + archives[0] + "[nugget1.nug] ends before the size"), 1u)
        << first.log;
    EXPECT_EQ(Occurrences(first.log, "Nugget File " + archives[2] + "[nugget1.nug] is still being written"), 1u)
        << first.log;
    EXPECT_EQ(Occurrences(first.log, "ends before the size"), 1u);
    EXPECT_EQ(Occurrences(first.log, "still being written"), 1u);
    Strings expected = test::Messages("pa", 3);
    for (const char* part : {"qa", "ra"}) {
        Strings more = test::Messages(part, 3);
        expected.insert(expected.end(), more.begin(), more.end());
    }
    Strings qb = test::Messages("qb", 50);
    expected.insert(expected.end(), qb.begin(), qb.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(MessagesOf(first.files), expected);

    // Once whole, each is exported by the next run, once.
    test::PutFile(archives[0], GrowingArchive("p", false));
    test::PutFile(archives[2], GrowingArchive("r", false));
    ZARNConverterUtils next;
    next.settings.incremental.enabled = true;
    test::ExportResult second = test::RunExportInto(next, data, out, settings);
    EXPECT_FALSE(second.errors) << second.log;
    for (const char* part : {"pb", "rb"}) {
        Strings more = test::Messages(part, 50);
        expected.insert(expected.end(), more.begin(), more.end());
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(MessagesOf(second.files), expected);
}

// The unfinished older archive held, or the newest one.
INSTANTIATE_TEST_SUITE_P(HeldArchive, SharedIncrementalTest, ::testing::Values(0, 2));

// With per-device reports collected (as the command-line exporter does), the
// unfinished Nugget File of one device's newest archive is still left for the
// next run, not taken for damage once the next device begins.
TEST(SharedDevice, EachDevicesNewestArchiveMayEndUnfinishedWithReportsCollected) {
    test::TempDir dir;
    std::string data = dir.Path("data"), out = dir.Path("out");
    test::MakeFolders(out);
    const std::string first = data + "/Firewall/10.0.0.1/y2020/10.0.0.1_0001.dat";
    test::PutFile(first, GrowingArchive("p", true));
    test::PutFile(data + "/Firewall/10.0.0.2/y2020/10.0.0.2_0001.dat", GrowingArchive("q", false));
    ZARNConverterUtils engine;
    engine.settings.incremental.enabled = true;
    engine.settings.collectReports = true;
    test::ExportSettings settings;
    settings.threads = 1;
    test::ExportResult result = test::RunExportInto(engine, data, out, settings);
    ASSERT_TRUE(result.ran);
    EXPECT_FALSE(result.errors) << result.log;
    EXPECT_EQ(Occurrences(result.log, "Nugget File " + first + "[nugget1.nug] is still being written"), 1u)
        << result.log;
    ASSERT_EQ(engine.results().deviceReports.size(), 2u);
    for (const DeviceReport& device : engine.results().deviceReports) EXPECT_EQ(device.errors, 0) << device.path;
}

}  // namespace
}  // namespace zarn
