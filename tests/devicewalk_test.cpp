// The walk of one device folder and the export of its archives, run on a
// Processing Thread context of its own with a run log open.
#include "engine/devicewalk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/threadcontext.h"
#include "engine/zarnconverterutils.h"
#include "support/datafolder.h"
#include "support/scriptedfilesystem.h"
#include "support/tempdir.h"
#include "tools/archivewriter.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using test::NuggetSpec;

// Shared file time for Nugget Files whose day is checked; the day-filter test gives neighbours one
// second either side of it, so bounds of kFileTime ± 1 fall just inside and ± 2 just outside.
constexpr uint32_t kFileTime = 1588769753;

// Builds a Nugget File spec with `count` messages made from `prefix` under the given host and app
// name; the other fields keep NuggetSpec's defaults, which tests override before the spec is
// written.
NuggetSpec Nugget(const std::string& host, const std::string& prefix, int count,
                  const std::string& appName = "fw01") {
    NuggetSpec spec;
    spec.host = host;
    spec.appName = appName;
    spec.messages = test::Messages(prefix, count);
    return spec;
}

// The Tidebridge lines of a Nugget File's messages.
std::vector<std::string> LinesOf(const NuggetSpec& spec, const std::string& stem) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < spec.messages.size(); ++i) {
        // Each line reads "[app] [host] [stem] [time] [] text", message i stamped firstTimeMs + i
        // * 1000; the third message of a spec whose firstTimeMs is T carries T + 2000. The stem
        // comes from the archive's name, not from the spec.
        lines.push_back("[" + spec.appName + "] [" + spec.host + "] [" + stem + "] [" +
                        std::to_string(spec.firstTimeMs + i * 1000) + "] [] " + spec.messages[i]);
    }
    return lines;
}

// Concatenates line lists in the order given, so expected logs and outputs can be built from
// per-archive pieces.
std::vector<std::string> Joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The walk's progress lines; `depth` is a folder's depth, `level` an archive's.
const std::string kThread = "Processing Thread[0] ";
// A run of n dots, used as the indent of each progress line.
std::string Dots(int n) { return std::string(static_cast<size_t>(n), '.'); }
// A folder at depth d gets d + 1 dots, so the device folder itself, at depth 0, is shown with one
// dot.
std::string Searching(int depth, const std::string& path) {
    return kThread + Dots(depth + 1) + " Searching Directory " + path + " ...";
}
std::string SearchClosed(int depth, const std::string& path) {
    return kThread + Dots(depth + 1) + " Closing Directory Search for " + path;
}
// Reading uses exactly `level` dots while the other archive lines use level + 1: an archive at
// level 1 reads "Processing Thread[0] . Reading ..." and its summary has two dots.
std::string Reading(int level, const std::string& path) {
    return kThread + Dots(level) + " Reading Nugget Archive File \"" + path + "\" ...";
}
std::string Opening(int level, const std::string& path) {
    return kThread + Dots(level + 1) + " Opening Output File for archive \"" + path + "\"";
}
// nuggetFiles counts only the Nugget Files that added to the totals; the day-filter and
// invalid-header tests expect fewer than the archive holds.
std::string Summary(int level, int64_t matched, int64_t total, int nuggetFiles, const std::string& path) {
    return kThread + Dots(level + 1) + " " + std::to_string(matched) + " matching messages out of " +
           std::to_string(total) + " messages total in " + std::to_string(nuggetFiles) + " in Archive File \"" +
           path + "\"";
}
std::string OutputClosed(int level, const std::string& path) {
    return kThread + Dots(level + 1) + " Closing Output file for archive \"" + path + "\" ...";
}
// All lines of an archive that was exported with at least one kept message.
std::vector<std::string> Exported(int level, int64_t matched, int64_t total, int nuggetFiles,
                                  const std::string& path) {
    // Archives without a kept message have no Opening line, so tests build their expected lines by
    // hand instead.
    return {Reading(level, path), Opening(level, path), Summary(level, matched, total, nuggetFiles, path),
            OutputClosed(level, path)};
}

class WalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir.Path("data");
        out = dir.Path("out");
        // test::Joined joins path parts, unlike this file's own Joined, which concatenates line
        // lists.
        device = test::Joined(data, "10.1.2.3");
        test::MakeFolders(device);
        test::MakeFolders(out);
        engine.settings.output = out;
        engine.settings.format = Tidebridge;
    }

    // Runs `walk` on a fresh context of thread 0 made from the settings of
    // `on` (the fixture's engine by default); returns the run log's texts.
    std::vector<std::string> Walk(const std::function<void(ThreadContext&)>& walk,
                                  ZARNConverterUtils* on = nullptr) {
        // A test passing its own engine must fill in that engine's settings itself, since SetUp
        // configures only `engine`.
        ZARNConverterUtils& e = on != nullptr ? *on : engine;
        // The run log is opened before the context is made and the filter compiled before walking,
        // so every line the walk writes lands in the log read back below.
        EXPECT_TRUE(e.OpenRunLog());
        {
            // The context lives only in this block: its counters and archive pointer are copied
            // out before it is destroyed, and the run log is closed after that.
            ThreadContext ctx(&e, 0);
            std::string errorText;
            EXPECT_TRUE(ctx.CompileFilter(errorText)) << errorText;
            walk(ctx);
            totalMessages = ctx.threadTotalMessages;
            matchingMessages = ctx.threadMatchingMessages;
            // A non-null archive here would mean the export returned with its archive still open;
            // the refusal tests expect false.
            archiveLeftOpen = ctx.archive != nullptr;
        }
        e.CloseRunLog();
        std::vector<std::string> texts;
        // The run log is found by its name prefix (rfind at position 0 is a starts-with test) and
        // removed, so it never appears among outputs and the next Walk reads only its own log; if
        // several matched, the last one iterated would win.
        for (const auto& entry : fs::directory_iterator(out)) {
            if (entry.path().filename().string().rfind("ZARNExportUtility-", 0) != 0) continue;
            texts = test::LogTexts(test::ReadFile(entry.path().string()));
            fs::remove(entry.path());
        }
        return texts;
    }

    // Output files of a format folder: name -> lines.
    std::map<std::string, std::vector<std::string>> Outputs(const std::string& formatFolder = "output-tidebridge") {
        // An empty map when the format folder was never created is how tests assert that nothing
        // was written.
        std::map<std::string, std::vector<std::string>> files;
        std::string folder = out + "/" + formatFolder;
        if (!fs::is_directory(folder)) return files;
        for (const auto& [name, contents] : test::ReadTree(folder)) files[name] = test::SplitLines(contents);
        return files;
    }
    // Only the Tidebridge folder is removed; row loops call this so each row's outputs are
    // compared on their own.
    void ClearOutputs() { fs::remove_all(out + "/output-tidebridge"); }

    // Writes each spec as one Nugget File, in order, into a single archive at `path`, and returns
    // that path.
    std::string PutArchive(const std::string& path, const std::vector<NuggetSpec>& nuggets) {
        std::vector<std::string> bytes;
        for (const NuggetSpec& spec : nuggets) bytes.push_back(test::MakeNugget(spec));
        test::PutFile(path, test::MakeArchive(bytes));
        return path;
    }

    test::TempDir dir;
    std::string data;
    std::string out;
    std::string device;
    ZARNConverterUtils engine;
    // Copies of the context's thread counters from the latest Walk.
    int64_t totalMessages = 0;
    int64_t matchingMessages = 0;
    bool archiveLeftOpen = false;
};

TEST_F(WalkTest, ExportsTheDatFilesOfAFolderTree) {
    NuggetSpec a = Nugget("hostA", "alpha", 2), b = Nugget("hostB", "beta", 3), e = Nugget("hostE", "eps", 1);
    PutArchive(test::Joined(device, "a_1.dat"), {a});
    PutArchive(test::Joined(device, "b_2.DAT"), {b});
    // Valid archives under names the walk must pass over.
    PutArchive(test::Joined(device, "c.txt"), {Nugget("hostC", "gamma", 1)});
    PutArchive(test::Joined(device, "d"), {Nugget("hostD", "delta", 1)});
    PutArchive(test::Joined(device, "y2019/e_3.dat"), {e});
    // An archive inside a folder whose name starts with a dot; the expected log shows that folder
    // is never searched.
    PutArchive(test::Joined(device, ".snap/f_4.dat"), {Nugget("hostF", "phi", 1)});

    // Starts at -1 so a walk that never assigns the result is caught.
    int32_t count = -1;
    std::vector<std::string> log = Walk([&](ThreadContext& ctx) { count = SearchDeviceFolder(ctx, device, 0); });

    // The device folder at depth 0 with its archives at level 1, then y2019 at depth 1 with
    // e_3.dat at level 2; c.txt, d and .snap leave no line.
    std::vector<std::string> expected = Joined({
        {Searching(0, device)},
        Exported(1, 2, 2, 1, test::Joined(device, "a_1.dat")),
        Exported(1, 3, 3, 1, test::Joined(device, "b_2.DAT")),
        {Searching(1, test::Joined(device, "y2019"))},
        Exported(2, 1, 1, 1, test::Joined(device, "y2019/e_3.dat")),
        {SearchClosed(1, test::Joined(device, "y2019")), SearchClosed(0, device)},
    });
    EXPECT_EQ(log, expected);
    // "d" has no extension of its own, so it is handed over, and refused there.
    EXPECT_EQ(count, 4);
    // 2 + 3 + 1 = 6 messages, all matching since no filter is set; the refused "d" adds nothing
    // and raises no error.
    EXPECT_EQ(totalMessages, 6);
    EXPECT_EQ(matchingMessages, 6);
    EXPECT_FALSE(engine.errorsOccurred);

    // Output names are host__app__stem__0.1.log, the stem being the archive name's text before its
    // last underscore: "a" from a_1.dat, "b" from b_2.DAT.
    std::map<std::string, std::vector<std::string>> expectedFiles = {
        {"hostA__fw01__a__0.1.log", LinesOf(a, "a")},
        {"hostB__fw01__b__0.1.log", LinesOf(b, "b")},
        {"hostE__fw01__e__0.1.log", LinesOf(e, "e")},
    };
    EXPECT_EQ(Outputs(), expectedFiles);
}

TEST_F(WalkTest, RefusesFoldersAndArchivesBelowTheDepthLimit) {
    std::vector<std::string> folders = {device};
    // folders[d] is the folder at depth d: folders[0] is the device folder and folders[9] is l9,
    // nine levels below it.
    for (int depth = 1; depth <= 9; ++depth)
        folders.push_back(test::Joined(folders.back(), "l" + std::to_string(depth)));
    test::MakeFolders(folders[9]);
    NuggetSpec deepest = Nugget("host7", "seven", 1);
    PutArchive(test::Joined(folders[7], "x_7.dat"), {deepest});  // level 8: the deepest exported
    PutArchive(test::Joined(folders[8], "x_8.dat"), {Nugget("host8", "eight", 1)});  // level 9
    PutArchive(test::Joined(folders[9], "x_9.dat"), {Nugget("host9", "nine", 1)});   // in a folder of depth 9

    int32_t count = -1;
    std::vector<std::string> log = Walk([&](ThreadContext& ctx) { count = SearchDeviceFolder(ctx, device, 0); });

    const std::string kTooDeep = "Processing Thread[0] ERROR more than 8 nested search levels specified";
    std::vector<std::string> expected;
    // Depths 0 through 8 are searched; l9, at depth 9, only produces the error line.
    for (int depth = 0; depth <= 8; ++depth) expected.push_back(Searching(depth, folders[depth]));
    expected.push_back(kTooDeep);  // folder l9
    expected.push_back(kTooDeep);  // x_8.dat
    expected.push_back(SearchClosed(8, folders[8]));
    // x_7.dat comes after l8's search has closed, so within folders[7] the subfolder is visited
    // before the archive in the expected order.
    for (const std::string& line : Exported(8, 1, 1, 1, test::Joined(folders[7], "x_7.dat"))) expected.push_back(line);
    for (int depth = 7; depth >= 0; --depth) expected.push_back(SearchClosed(depth, folders[depth]));
    EXPECT_EQ(log, expected);
    // count is 2 though only x_7.dat is exported; the two error lines set errorsOccurred.
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(engine.errorsOccurred);
    EXPECT_EQ(Outputs(), (std::map<std::string, std::vector<std::string>>{
                             {"host7__fw01__x__0.1.log", LinesOf(deepest, "x")}}));
}

TEST_F(WalkTest, TakesTheArchiveStemFromTheFileName) {
    // 120 + 1 + 10 + 6 = 137 characters. Cut to 127 it is 120 a's, an underscore and six b's, so
    // the last underscore is at index 120 and the stem is the 120 a's.
    const std::string kLong = std::string(120, 'a') + "_" + std::string(10, 'b') + "_1.dat";
    struct Row {
        std::string name;
        std::string stem;
    };
    // The long name is cut to 127 characters before its last underscore is sought.
    const Row rows[] = {
        {"10.1.2.3_0042.dat", "10.1.2.3"},
        {"10_1_2_3.dat", "10_1_2"},
        {"x_y.Dat", "x"},
        {kLong, std::string(120, 'a')},
    };
    // Every row writes the same one-message spec, so only the stem differs between the rows'
    // expected outputs.
    NuggetSpec spec = Nugget("collector7", "stem", 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClearOutputs();
        // Each archive sits in y2019 and is exported at level 2, as a walk from the device folder
        // would hand it over.
        std::string path = PutArchive(test::Joined(device, "y2019/") + row.name, {spec});
        int result = -1;
        std::vector<std::string> log = Walk([&](ThreadContext& ctx) { result = ExportArchive(ctx, path, 2); });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(log, Exported(2, 1, 1, 1, path));
        EXPECT_EQ(Outputs(), (std::map<std::string, std::vector<std::string>>{
                                 {"collector7__fw01__" + row.stem + "__0.1.log", LinesOf(spec, row.stem)}}));
    }
    EXPECT_FALSE(engine.errorsOccurred);

    // A path without a separator, or ending in one, is a name as a whole.
    struct StemRow {
        std::string path;
        std::optional<std::string> stem;
    };
    // "/d/a_b/" ends in a separator, so the whole path is the name and its last underscore gives
    // "/d/a"; "/d_e/abc.dat" has an underscore only in a folder, which does not count; the 130-a
    // name cut to 127 keeps no underscore.
    const StemRow stemRows[] = {
        {"x_1.dat", "x"},
        {"/d/a_b/", "/d/a"},
        {"/d_e/abc.dat", std::nullopt},
        {"/d/" + std::string(130, 'a') + "_1.dat", std::nullopt},
#ifdef _WIN32
        // Either separator ends a folder name.
        {"C:\\d\\x_2.dat", "x"},
        {"C:\\d_e/f\\y_3.dat", "y"},
        {"C:\\d\\e_f/z.dat", std::nullopt},
#else
        // A backslash is part of a name.
        {"/d/a\\b_1.dat", "a\\b"},
#endif
    };
    for (const StemRow& row : stemRows) {
        // Preset so a stem written despite a failed lookup would show; the stem is compared only
        // when one is expected.
        std::string stem = "unchanged";
        bool found = ArchiveStemOf(row.path, stem);
        EXPECT_EQ(found, row.stem.has_value()) << row.path;
        if (row.stem) {
            EXPECT_EQ(stem, *row.stem) << row.path;
        }
    }
}

TEST_F(WalkTest, RefusesOrSkipsArchivesItCannotUse) {
    // One valid archive's bytes, reused by the rows whose problem is the name.
    const std::string kArchive = test::MakeArchive({test::MakeNugget(Nugget("h", "m", 1))});
    const std::string kBadName = "Processing Thread[0] ERROR invalid Nugget Archive File Name ";
    const std::string kCannotOpen = "Processing Thread[0] ERROR opening Nugget Archive File ";
    struct Row {
        std::string name;
        std::optional<std::string> bytes;  // none: the file does not exist
        std::string errorLine;             // followed by the path; empty: skipped without a line
    };
    // Names without a usable underscore are refused as bad names; bytes that are no archive, an
    // empty file included, fail at opening; a .txt extension and a missing file return 0 with no
    // line and no error.
    const Row rows[] = {
        {"abc.dat", kArchive, kBadName},
        {std::string(130, 'a') + "_1.dat", kArchive, kBadName},
        {"10.1.2.3_0001.dat", std::string("these bytes are no Nugget Archive File\n"), kCannotOpen},
        {"10.1.2.3_0002.dat", std::string(), kCannotOpen},
        {"10.1.2.3_0003.txt", kArchive, ""},
        {"10.1.2.3_0004.dat", std::nullopt, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Reset per row, since the flag stays raised once set and rows expect different values.
        engine.errorsOccurred = false;
        std::string path = test::Joined(device, "y2019/") + row.name;
        // Rows without bytes create no file, so the missing-file case really is missing; files of
        // earlier rows stay, each under its own name.
        if (row.bytes) test::PutFile(path, *row.bytes);
        int result = -1;
        std::vector<std::string> log = Walk([&](ThreadContext& ctx) { result = ExportArchive(ctx, path, 2); });
        EXPECT_EQ(result, 0);
        if (row.errorLine.empty()) {
            EXPECT_TRUE(log.empty());
        } else {
            EXPECT_EQ(log, std::vector<std::string>{row.errorLine + path});
        }
        EXPECT_EQ(engine.errorsOccurred, !row.errorLine.empty());
        EXPECT_FALSE(archiveLeftOpen);
        EXPECT_TRUE(Outputs().empty());
    }
}

TEST_F(WalkTest, DayFilterKeepsNuggetFilesWithinTheBoundsInclusive) {
    NuggetSpec early = Nugget("h", "early", 2), exact = Nugget("h", "exact", 2), late = Nugget("h", "late", 2);
    early.fileTime = kFileTime - 1;
    exact.fileTime = kFileTime;
    late.fileTime = kFileTime + 1;
    std::string path = PutArchive(test::Joined(device, "y2019/10.1.2.3_0001.dat"), {early, exact, late});
    auto lines = [](const NuggetSpec& spec) { return LinesOf(spec, "10.1.2.3"); };

    struct Row {
        int64_t utcStart;
        int64_t utcEnd;
        std::vector<std::string> written;
        int nuggetFiles;
    };
    // A bound of 0 leaves that side open. {kFileTime, 0} keeps exact and late, 4 lines from 2
    // Nugget Files; {kFileTime + 2, 0} keeps none, late being only kFileTime + 1.
    const Row rows[] = {
        {0, 0, Joined({lines(early), lines(exact), lines(late)}), 3},
        {kFileTime, kFileTime, lines(exact), 1},
        {kFileTime, 0, Joined({lines(exact), lines(late)}), 2},
        {0, kFileTime, Joined({lines(early), lines(exact)}), 2},
        {kFileTime - 1, kFileTime + 1, Joined({lines(early), lines(exact), lines(late)}), 3},
        {kFileTime + 2, 0, {}, 0},
        {0, kFileTime - 2, {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.utcStart) + ".." + std::to_string(row.utcEnd));
        ClearOutputs();
        engine.settings.utcStart = row.utcStart;
        engine.settings.utcEnd = row.utcEnd;
        int result = -1;
        std::vector<std::string> log = Walk([&](ThreadContext& ctx) { result = ExportArchive(ctx, path, 2); });
        // The archive counts as exported (1) even when every Nugget File falls outside the bounds.
        EXPECT_EQ(result, 1);
        // Each kept Nugget File gives 2 lines, so kept is both the matched and the total count:
        // skipped Nugget Files add nothing to either.
        int64_t kept = static_cast<int64_t>(row.written.size());
        if (kept > 0) {
            EXPECT_EQ(log, Exported(2, kept, kept, row.nuggetFiles, path));
            EXPECT_EQ(Outputs(), (std::map<std::string, std::vector<std::string>>{
                                     {"h__fw01__10.1.2.3__0.1.log", row.written}}));
        } else {
            // Skipped Nugget Files leave no line of their own.
            EXPECT_EQ(log, (std::vector<std::string>{Reading(2, path), Summary(2, 0, 0, 0, path),
                                                     OutputClosed(2, path)}));
            // No kept message means no output file was opened, hence no Opening line and no
            // folder.
            EXPECT_TRUE(Outputs().empty());
        }
        EXPECT_EQ(totalMessages, kept);
    }
    EXPECT_FALSE(engine.errorsOccurred);
}

TEST_F(WalkTest, AnInvalidNuggetFileHeaderSkipsOnlyThatNuggetFile) {
    NuggetSpec first = Nugget("h", "first", 3), second = Nugget("h", "second", 2), third = Nugget("h", "third", 2);
    second.invalidHeader = true;
    std::string path = PutArchive(test::Joined(device, "y2019/10.1.2.3_0001.dat"), {first, second, third});

    int result = -1;
    std::vector<std::string> log = Walk([&](ThreadContext& ctx) { result = ExportArchive(ctx, path, 2); });

    EXPECT_EQ(result, 1);
    EXPECT_EQ(log, (std::vector<std::string>{
                       Reading(2, path), Opening(2, path),
                       "Processing Thread[0] ERROR invalid Nugget File Header " + path + "[nugget1.nug]",
                       Summary(2, 5, 5, 2, path), OutputClosed(2, path)}));
    EXPECT_EQ(Outputs(), (std::map<std::string, std::vector<std::string>>{
                             {"h__fw01__10.1.2.3__0.1.log",
                              Joined({LinesOf(first, "10.1.2.3"), LinesOf(third, "10.1.2.3")})}}));
    // The error is raised though the archive still returns 1.
    EXPECT_TRUE(engine.errorsOccurred);
}

TEST_F(WalkTest, DecodesEachNuggetFileUpToItsMessageCount) {
    // Syslog output goes to the output-syslog folder, which Outputs is pointed at below.
    engine.settings.format = Syslog5424;
    // Version 1: three records, of which the header counts two.
    sample::NuggetHeaderValues v1;
    v1.version = 1;
    v1.fileTime = kFileTime;
    // A count of 2 over three records: only "one" and "two" appear in the output, so the header
    // count ends reading.
    v1.messageCount = 2;
    const std::string first = sample::BuildNuggetFile(
        v1, sample::TextHeaderWithHost("10.1.2.3"),
        {sample::MakeRecord(1, 1705846116916, 5, "one\r"), sample::MakeRecord(1, 1705846116917, 6, "two"),
         sample::MakeRecord(1, 1705846116918, 7, "three")});
    // Version 4, counted from its records; the third one's time field has no
    // digits, so the time before it is carried over.
    sample::NuggetHeaderValues v4;
    v4.fileTime = kFileTime;
    std::string unreadableTime = sample::MakeRecord(4, 3000, 21, "third");
    unreadableTime.replace(37, 16, std::string(16, '-'));
    const std::string second = sample::BuildNuggetFile(
        v4, sample::TextHeaderWithHost("collector7"),
        {sample::MakeRecord(4, 1000, 134, "first"), sample::MakeRecord(4, 2000, 13, ""), unreadableTime});
    std::string path = test::Joined(device, "y2019/10.1.2.3_0001.dat");
    test::PutFile(path, test::MakeArchive({first, second}));

    std::vector<std::string> log = Walk([&](ThreadContext& ctx) { ExportArchive(ctx, path, 2); });

    // 2 + 3 = 5 messages from 2 Nugget Files.
    EXPECT_EQ(log, Exported(2, 5, 5, 2, path));
    // The "\r" of "one\r" stays in its line and the empty record still yields a line; lc.cid
    // carries each Nugget File's own header host, while every line's host field shows 10.1.2.3.
    EXPECT_EQ(Outputs("output-syslog"),
              (std::map<std::string, std::vector<std::string>>{
                  {"10.1.2.3__app__10.1.2.3__0.1.log",
                   {"<5>1 2024-01-21T14:08:36.916Z 10.1.2.3 app - - [lc@36807 lc.cid=\"10.1.2.3\" "
                    "lc.ctime=\"1705846116916\"] one\r",
                    "<6>1 2024-01-21T14:08:36.917Z 10.1.2.3 app - - [lc@36807 lc.cid=\"10.1.2.3\" "
                    "lc.ctime=\"1705846116917\"] two",
                    "<134>1 1970-01-01T00:00:01.000Z 10.1.2.3 app - - [lc@36807 lc.cid=\"collector7\" "
                    "lc.ctime=\"1000\"] first",
                    "<13>1 1970-01-01T00:00:02.000Z 10.1.2.3 app - - [lc@36807 lc.cid=\"collector7\" "
                    "lc.ctime=\"2000\"] ",
                    "<21>1 1970-01-01T00:00:02.000Z 10.1.2.3 app - - [lc@36807 lc.cid=\"collector7\" "
                    "lc.ctime=\"2000\"] third"}}}));
    EXPECT_EQ(totalMessages, 5);
    EXPECT_FALSE(engine.errorsOccurred);
}

// Deflated members small enough are split where they were inflated, stored
// ones through the read buffer: the record rules must not depend on which.
TEST_F(WalkTest, RecordRulesHoldForStoredAndDeflatedMembers) {
    sample::NuggetHeaderValues values;
    values.fileTime = kFileTime;
    const std::string host = sample::TextHeaderWithHost("collector7");
    auto record = [](uint64_t timeMs, const std::string& text) { return sample::MakeRecord(4, timeMs, 13, text); };
    // Three records of which the header counts two.
    values.messageCount = 2;
    const std::string counted =
        sample::BuildNuggetFile(values, host, {record(1000, "c1"), record(2000, "c2"), record(3000, "c3")});
    // The NUL in the second record ends this Nugget File after z1: only "z1\r" is written, and no
    // line follows for the second or third record.
    values.messageCount = 3;
    const std::string zeroInSecond = sample::BuildNuggetFile(
        values, host, {record(1000, "z1\r"), record(2000, "z" + std::string(1, '\0') + "2"), record(3000, "z3")});
    std::string unterminated =
        sample::BuildNuggetFile(values, host, {record(1000, "u1"), record(2000, "u2"), record(3000, "u3")});
    // Dropping the last byte leaves u3 unterminated; only u1 and u2 are written.
    unterminated.pop_back();
    // With a count of 0 both of longRecord's records are written, so the records are counted from
    // the file itself.
    values.messageCount = 0;
    const std::string longRecord = sample::BuildNuggetFile(
        values, host, {record(1000, std::string(kReadBufferSize - 68, 'x')), record(2000, "after")});
    const std::string tooLong = sample::BuildNuggetFile(
        values, host,
        {record(1000, "before"), record(2000, std::string(kReadBufferSize - 67, 'y')), record(3000, "lost")});
    const std::vector<std::string> nuggets = {counted, zeroInSecond, unterminated, longRecord, tooLong};

    std::map<std::string, std::vector<std::string>> outputs[2];
    for (bool deflate : {false, true}) {
        SCOPED_TRACE(deflate ? "deflated" : "stored");
        const std::string path = device + "/y2019/10.1.2.3_0001.dat";
        test::PutFile(path, test::MakeArchive(nuggets, deflate));
        ClearOutputs();
        std::vector<std::string> log = Walk([&](ThreadContext& ctx) { ExportArchive(ctx, path, 2); });
        // 2 + 1 + 2 + 2 + 1 = 8 lines from 5 Nugget Files, for both storage methods.
        EXPECT_EQ(log, Exported(2, 8, 8, 5, path));
        EXPECT_FALSE(engine.errorsOccurred);
        // Indexed by the bool: [0] stored, [1] deflated.
        outputs[deflate] = Outputs();
        ASSERT_EQ(outputs[deflate].size(), 1u);
        const std::vector<std::string>& lines = outputs[deflate].begin()->second;
        ASSERT_EQ(lines.size(), 8u);
        EXPECT_TRUE(lines[0].ends_with(" c1") && lines[1].ends_with(" c2")) << lines[0] << "\n" << lines[1];
        EXPECT_TRUE(lines[2].ends_with(" z1\r")) << lines[2];
        EXPECT_TRUE(lines[3].ends_with(" u1") && lines[4].ends_with(" u2")) << lines[3] << "\n" << lines[4];
        // Checking the last 1000 x's is enough to show the long record ends with its own text.
        EXPECT_TRUE(lines[5].ends_with(std::string(1000, 'x')) && lines[6].ends_with(" after"));
        EXPECT_TRUE(lines[7].ends_with(" before")) << lines[7];
    }
    // Whole-file equality shows both paths give identical output, beyond the spot checks above.
    EXPECT_EQ(outputs[0], outputs[1]);
}

TEST_F(WalkTest, TheExpressionSeesTheMessageTextOnly) {
    // Records of layout 2 hold, before the text "alpha 0" and "alpha 1":
    // 000000005eb2b3d9 00000020 0000000007 00000171ea0e8823 00000010 134
    NuggetSpec spec = Nugget("h", "alpha", 2);
    // PRI 134 is set so the PRI pattern has something to find outside the text.
    spec.pri = 134;
    std::string path = PutArchive(test::Joined(device, "y2019/10.1.2.3_0001.dat"), {spec});
    const std::vector<std::string> all = LinesOf(spec, "10.1.2.3");
    struct Row {
        const char* regexFilter;
        bool exclude;
        std::vector<std::string> written;
    };
    // Patterns found only in the fields before the text match no message, and as exclusions drop
    // none; "^alpha" anchors at the text's start, so excluding it drops both.
    const Row rows[] = {
        {"alpha 1$", false, {all[1]}},
        {"00000171ea0e8", false, {}},  // the time field
        {"5eb2b3d", false, {}},        // the time in seconds
        {"\\b134\\b", false, {}},      // the PRI field
        {"^0", false, {}},             // the record's first character
        {"00000171ea0e8", true, all},
        {"^alpha", true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.regexFilter) + (row.exclude ? " exclude" : ""));
        ClearOutputs();
        engine.settings.regexFilter = row.regexFilter;
        engine.settings.exclude = row.exclude;
        Walk([&](ThreadContext& ctx) { ExportArchive(ctx, path, 2); });
        std::map<std::string, std::vector<std::string>> expected;
        if (!row.written.empty()) expected["h__fw01__10.1.2.3__0.1.log"] = row.written;
        EXPECT_EQ(Outputs(), expected);
        // matchingMessages follows the written lines, e.g. 1 for "alpha 1$" and 2 for the excluded
        // time field.
        EXPECT_EQ(matchingMessages, static_cast<int64_t>(row.written.size()));
    }
}

TEST_F(WalkTest, AnArchiveWithoutKeptMessagesCreatesNoFile) {
    engine.settings.regexFilter = "appears nowhere";
    std::string path = PutArchive(test::Joined(device, "y2019/10.1.2.3_0001.dat"),
                                  {Nugget("h", "one", 2), Nugget("h", "two", 1)});

    int result = -1;
    std::vector<std::string> log = Walk([&](ThreadContext& ctx) { result = ExportArchive(ctx, path, 2); });

    EXPECT_EQ(result, 1);
    // 0 of 3 in 2: all messages are read and counted though none is kept; with no output opened
    // there is no Opening line, yet the closing line still appears.
    EXPECT_EQ(log, (std::vector<std::string>{Reading(2, path), Summary(2, 0, 3, 2, path), OutputClosed(2, path)}));
    // Not even the format folder is created.
    EXPECT_FALSE(fs::exists(out + "/output-tidebridge"));
    EXPECT_EQ(totalMessages, 3);
    EXPECT_EQ(matchingMessages, 0);
    EXPECT_FALSE(engine.errorsOccurred);
}

TEST_F(WalkTest, AnOutputFileThatCannotBeOpenedGivesUpTheArchive) {
    struct Row {
        std::string name;
        std::vector<NuggetSpec> nuggets;
        std::string regexFilter;
        std::string outputFolder;  // the context's; empty: the engine's
        std::string code;
        int64_t total;
        int64_t matched;
    };
    // Without a Host line the first kept message has no host to name its file
    // after; the messages of the Nugget File before it stay counted.
    const Row rows[] = {
        {"no host", {Nugget("h0", "skip", 2), Nugget("", "keep", 3), Nugget("h2", "keep", 1)}, "keep", "",
         "[(-1)Unknown error]", 3, 1},
        {"no output folder", {Nugget("h0", "keep", 2)}, "", dir.Path("out/missing"),
         "[(2)No such file or directory]", 1, 1},
    };
    // Row one: 2 "skip" messages, then the hostless file's first "keep" message fails to open its
    // output: total 2 + 1 = 3, matched 1. Row two: the one kept message fails against a missing
    // folder, reported with errno 2's text.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        engine.errorsOccurred = false;
        engine.settings.regexFilter = row.regexFilter;
        std::string path = PutArchive(test::Joined(device, "y2019/10.1.2.3_0001.dat"), row.nuggets);
        int result = -1;
        std::vector<std::string> log = Walk([&](ThreadContext& ctx) {
            // The context's output folder overrides the engine's for this row only; the engine's
            // settings stay as they were.
            if (!row.outputFolder.empty()) ctx.output = row.outputFolder;
            result = ExportArchive(ctx, path, 2);
        });
        // Result 0: the archive is given up, and the totals show nothing from the Nugget Files
        // after the failure.
        EXPECT_EQ(result, 0);
        // No blank between "archive" and the quote, and no summary.
        EXPECT_EQ(log, (std::vector<std::string>{
                           Reading(2, path),
                           "Processing Thread[0] ERROR " + row.code + " Opening Output File for archive\"" + path + "\""}));
        EXPECT_EQ(totalMessages, row.total);
        EXPECT_EQ(matchingMessages, row.matched);
        // The archive is closed on this path too.
        EXPECT_FALSE(archiveLeftOpen);
        EXPECT_TRUE(engine.errorsOccurred);
        // No partial output file is left behind.
        EXPECT_TRUE(Outputs().empty());
    }
}

TEST_F(WalkTest, AnAbortLetsTheCurrentNuggetFileFinishAndStartsNothingElse) {
    // An abort is requested when an output file is opened: that is, while
    // the first kept message's Nugget File is read.
    test::ScriptedFileSystem fileSystem;
    // The engine is built over the scripted file system, so its file calls pass through the hooks
    // added here.
    ZARNConverterUtils aborting(fileSystem);
    // The hook runs before the first open-for-append, when a_1.dat's first kept message opens its
    // output, so the flag is set before that file is written.
    fileSystem.Add({.call = test::FsCall::OpenAppend,
                    .before = [&aborting](const test::CallInfo&) { aborting.aborted = true; }});
    aborting.settings.output = out;
    aborting.settings.format = Tidebridge;
    NuggetSpec first = Nugget("h", "first", 3);
    std::string path = PutArchive(test::Joined(device, "a_1.dat"), {first, Nugget("h", "second", 2)});
    // b_2.dat and y2019/c_3.dat show that nothing after the aborted archive is started.
    PutArchive(test::Joined(device, "b_2.dat"), {Nugget("h", "other", 1)});
    PutArchive(test::Joined(device, "y2019/c_3.dat"), {Nugget("h", "later", 1)});

    int32_t count = -1;
    std::vector<std::string> log =
        Walk([&](ThreadContext& ctx) { count = SearchDeviceFolder(ctx, device, 0); }, &aborting);

    // a_1.dat is summarised as 3 of 3 in 1: "second" in the same archive is not read, and neither
    // the other archive nor y2019 appears.
    std::vector<std::string> expected = Joined({
        {Searching(0, device)},
        Exported(1, 3, 3, 1, path),
        {SearchClosed(0, device)},
    });
    EXPECT_EQ(log, expected);
    // Only a_1.dat was handed to export.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(totalMessages, 3);
    EXPECT_EQ(Outputs(), (std::map<std::string, std::vector<std::string>>{{"h__fw01__a__0.1.log", LinesOf(first, "a")}}));
    // An abort is not an error.
    EXPECT_FALSE(aborting.errorsOccurred);
}

// A clock that stands still, and whose waits are `wait` instead of sleeps.
struct ScriptedClock final : Clock {
    // Must be set before SleepFor is reached, since calling an empty std::function throws
    // std::bad_function_call.
    std::function<void()> wait;
    // Both clocks return the default time point on every call, so no time ever passes and only the
    // waits move the run on.
    std::chrono::steady_clock::time_point Now() override { return {}; }
    std::chrono::system_clock::time_point WallNow() override { return {}; }
    void SleepFor(std::chrono::steady_clock::duration) override { wait(); }
};

TEST_F(WalkTest, APauseHoldsTheWalkBeforeTheNextArchive) {
    // The run is paused when the first output file is opened, and resumed at
    // the first wait of a paused thread, the clock's or the file system's
    // (neither sleeps); both are noted, and each archive looked at (the run
    // log's name is looked at too, and left out).
    std::vector<std::string> events;
    test::ScriptedFileSystem script;
    ZARNConverterUtils pausing(script);
    ScriptedClock clock;
    // Each wait notes whether the run was paused and then clears the pause, so a single wait
    // always ends it.
    clock.wait = [&] {
        events.push_back(pausing.paused ? "waited while paused" : "waited without a pause");
        pausing.paused = false;
    };
    pausing.runClock = &clock;
    // Notes each archive by file name at the moment its existence is checked.
    script.Add({.call = test::FsCall::Exists,
                .path = test::PathMatch::EndsWith(".dat"),
                .before = [&events](const test::CallInfo& call) {
                    events.push_back("archive " + fs::path(call.path).filename().string());
                }});
    // kOnce: only the first output file opened pauses the run; b_2.dat's open passes untouched.
    script.Add({.call = test::FsCall::OpenAppend, .times = test::kOnce, .before = [&](const test::CallInfo&) {
                    pausing.paused = true;
                    events.push_back("paused");
                }});
    // skip: real sleeps are not performed; the hook calls clock.wait instead, so a wait of either
    // kind ends the pause.
    script.Add({.call = test::FsCall::Sleep, .skip = true, .before = [&](const test::CallInfo&) { clock.wait(); }});
    pausing.settings.output = out;
    pausing.settings.format = Tidebridge;
    NuggetSpec first = Nugget("h", "first", 2), second = Nugget("h", "second", 1);
    PutArchive(test::Joined(device, "a_1.dat"), {first});
    PutArchive(test::Joined(device, "b_2.dat"), {second});

    int32_t count = -1;
    Walk([&](ThreadContext& ctx) { count = SearchDeviceFolder(ctx, device, 0); }, &pausing);

    // The first archive is finished, then the walk waits until the pause ends.
    EXPECT_EQ(events, (std::vector<std::string>{"archive a_1.dat", "paused", "waited while paused",
                                                        "archive b_2.dat"}));
    // Both archives are exported and both output files are complete despite the pause.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(Outputs(), (std::map<std::string, std::vector<std::string>>{
                             {"h__fw01__a__0.1.log", LinesOf(first, "a")}, {"h__fw01__b__0.1.log", LinesOf(second, "b")}}));
}

TEST_F(WalkTest, TheFirstKeptMessageNamesTheArchivesOutputFile) {
    engine.settings.regexFilter = "keep";
    // Each spec has its own host and app, so the file name shows which Nugget File opened it.
    NuggetSpec dropped = Nugget("host0", "drop", 2, "app0");
    NuggetSpec opener = Nugget("host1", "keep one", 2, "app1");
    NuggetSpec later = Nugget("host2", "keep two", 2, "app2");
    std::string path = PutArchive(test::Joined(device, "y2019/10.1.2.3_0001.dat"), {dropped, opener, later});

    std::vector<std::string> log = Walk([&](ThreadContext& ctx) { ExportArchive(ctx, path, 2); });

    // 4 of 6 in 3: dropped's 2 messages are counted but not kept.
    EXPECT_EQ(log, Exported(2, 4, 6, 3, path));
    // Later Nugget Files write into the same file, each line with its own values.
    EXPECT_EQ(Outputs(), (std::map<std::string, std::vector<std::string>>{
                             {"host1__app1__10.1.2.3__0.1.log",
                              Joined({LinesOf(opener, "10.1.2.3"), LinesOf(later, "10.1.2.3")})}}));
}

TEST_F(WalkTest, NameUnsafeHostsAreReplacedInFileNamesOnly) {
    // The host holds '/', '\\', a tab and DEL, the app name a '/'; in the file name each becomes
    // '_', giving "a_b_c_d_e" and "fw_01".
    NuggetSpec spec = Nugget(std::string("a/b\\c\td") + '\x7f' + "e", "unsafe", 2, "fw/01");
    std::string path = PutArchive(test::Joined(device, "y2019/10.1.2.3_0001.dat"), {spec});

    std::vector<std::string> log = Walk([&](ThreadContext& ctx) { ExportArchive(ctx, path, 2); });

    EXPECT_EQ(log, Exported(2, 2, 2, 1, path));
    // LinesOf uses the raw host and app, so lines inside the file keep the original characters.
    EXPECT_EQ(Outputs(), (std::map<std::string, std::vector<std::string>>{
                             {"a_b_c_d_e__fw_01__10.1.2.3__0.1.log", LinesOf(spec, "10.1.2.3")}}));
}

}  // namespace
}  // namespace zarn
