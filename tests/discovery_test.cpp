// Device discovery: the folder-name patterns, the data-folder check of the
// main window, and the Locator walk that fills the device list.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/databasekey.h"
#include "engine/zarnconverterutils.h"
#include "platform/filesystem.h"
#include "support/datafolder.h"
#include "support/tempdir.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// The one run log below `folder`, read and removed so that the next one can
// be told apart even when it carries the same time stamp.
std::vector<std::string> TakeRunLog(const std::string& folder) {
    // Stays empty when no entry starts with the run-log prefix, so callers that need lines check
    // for emptiness themselves.
    std::vector<std::string> texts;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        // rfind with position 0 matches only at index 0, so it is a prefix test: a name that holds
        // the prefix further along is skipped.
        if (name.rfind("ZARNExportUtility-", 0) != 0) continue;
        texts = test::LogTexts(test::ReadFile(entry.path().string()));
        // Removing the file means that the log of the next OpenRunLog is the only one left to
        // find. The break stops after one file, so a second leftover log would be taken by the
        // next call instead of being merged into this one.
        fs::remove(entry.path());
        break;
    }
    return texts;
}

// Keeps, in their order, the texts that contain `part` anywhere. Callers use the result both as a
// count (size) and as an exact list of lines. For example, Matching(log, "ERROR") on a log with
// one error line gives a one-element vector.
std::vector<std::string> Matching(const std::vector<std::string>& texts, const std::string& part) {
    std::vector<std::string> found;
    for (const std::string& text : texts) {
        if (text.find(part) != std::string::npos) found.push_back(text);
    }
    return found;
}

// ---------------------------------------------------------------------------
// Folder-name patterns

TEST(FolderNames, DeviceFolderNames) {
    struct Row {
        const char* name;
        bool device;
    };
    const Row rows[] = {
        {"999.999.999.999", true}, {"1.2.3.4", true},   {"10.1.2.3", true},    {"1.2.3", false},
        {"10.1.2.3a", false},      {"10.1.2.3.4", false}, {"1000.1.2.3", false}, {"a10.1.2.3", false},
        {"10.1..3", false},        {"", false},           {nullptr, false},
    };
    // The streamed name labels a failing row. A null pointer is printed as "(null)" because
    // streaming a null char pointer is undefined.
    for (const Row& row : rows) {
        EXPECT_EQ(ZARNConverterUtils::IsIpAddressName(row.name), row.device)
            << (row.name != nullptr ? row.name : "(null)");
    }
}

TEST(FolderNames, YearFolderNames) {
    // The rows require a lower-case 'y' followed by exactly four digits. y2819 is refused while
    // y2900 passes, so acceptance is not a plain numeric year range.
    struct Row {
        const char* name;
        bool year;
    };
    const Row rows[] = {
        {"y2019", true},   {"y1999", true},  {"y2900", true},  {"y1000", true}, {"Y2019", false},
        {"y3019", false},  {"y19", false},   {"y20190", false}, {"y2819", false}, {"2019", false},
        {"xy2019", false}, {"", false},      {nullptr, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ZARNConverterUtils::IsYearName(row.name), row.year) << (row.name != nullptr ? row.name : "(null)");
    }
}

// ---------------------------------------------------------------------------
// Data-folder check

std::vector<std::string> gStatusTexts;
// Collects each status text the engine reports into gStatusTexts. The test clears it before each
// row, so every row sees only its own reports.
void CaptureStatus(const char* text) { gStatusTexts.push_back(text); }

// Every spelling of a device folder and of an archive names one place in the
// database: the device type's folder, the device's, and the path below.
TEST(DatabaseKeys, EverySpellingNamesOnePlace) {
    // `top` is built from the current folder, so the absolute spelling in the rows names the same
    // place as the relative "db/..." rows.
    const std::string here = fs::current_path().string();
    const std::string top = here + "/db";
    // Keys join their names with the native separator, as states made before them did.
    auto native = [](std::string key) {
        // Each '/' is replaced by kPathSeparator, so on a platform whose separator is '/' the
        // lambda returns the key unchanged.
        std::replace(key.begin(), key.end(), '/', kPathSeparator);
        return key;
    };
    struct Spelling {
        std::string device;
        std::string archive;  // below the device folder as the walk joins it
        int level;
    };
    // The rows cover a trailing slash, a doubled separator, "." and ".." segments, an absolute
    // path and an unrelated root. Every one must reduce to the type's and the device's names, so
    // the root ("/mnt/moved" or the db folder) never enters a key.
    const std::vector<Spelling> spellings = {
        {"db/Firewalls/10.1.2.3", "db/Firewalls/10.1.2.3/y2024/a_0001.dat", 2},
        {"db/Firewalls/10.1.2.3/", "db/Firewalls/10.1.2.3//y2024/a_0001.dat", 2},
        {"./db/./Firewalls/10.1.2.3", "./db/./Firewalls/10.1.2.3/y2024/a_0001.dat", 2},
        {"db/Linux/../Firewalls/10.1.2.3", "db/Linux/../Firewalls/10.1.2.3/y2024/a_0001.dat", 2},
        {top + "/Firewalls/10.1.2.3", top + "/Firewalls/10.1.2.3/y2024/a_0001.dat", 2},
        {"/mnt/moved/Firewalls/10.1.2.3", "/mnt/moved/Firewalls/10.1.2.3/y2024/a_0001.dat", 2},
    };
    for (const Spelling& s : spellings) {
        SCOPED_TRACE(s.device);
        // DeviceKeyOf keeps the type's and the device's folder names, and ArchiveKeyOf adds the
        // path below the device. The third check feeds ArchiveKeyOf a device path climbed back
        // from the archive, which must give the same key as the spelled device.
        EXPECT_EQ(DeviceKeyOf(s.device), native("Firewalls/10.1.2.3"));
        EXPECT_EQ(ArchiveKeyOf(s.device, s.archive), native("Firewalls/10.1.2.3/y2024/a_0001.dat"));
        EXPECT_EQ(ArchiveKeyOf(DevicePathOf(s.archive, s.level), s.archive), native("Firewalls/10.1.2.3/y2024/a_0001.dat"));
    }
    // Too few names of its own: the current folder supplies the rest.
    const std::string parent = fs::path(here).filename().string();
    EXPECT_EQ(DeviceKeyOf("10.1.2.3"), native(parent + "/10.1.2.3"));
    // Going up with ".." and back down through the parent's name lands in the current folder
    // again, so this spelling gives the same key as the bare name.
    EXPECT_EQ(DeviceKeyOf("../" + parent + "/10.1.2.3"), native(parent + "/10.1.2.3"));
    EXPECT_EQ(DevicePathOf("a_0001.dat", 1), ".");
    EXPECT_EQ(DevicePathOf("/10.1.2.3/a_0001.dat", 1), "/10.1.2.3");
}

// A key of an older state is taken as a place only where a device type's and
// a device's folder lead it.
TEST(DatabaseKeys, OlderKeysThatAreAlreadyPlaces) {
    // A key counts as a place only when it starts with a type folder followed directly by a
    // device-named folder and has something below the device. A key that starts with the device,
    // has an extra folder between type and device, or ends at the device is refused.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"Firewalls/10.1.2.3/y2024/a_0001.dat", true},
        {"Firewalls/10.1.2.3/a_0001.dat", true},
        {"10.1.2.3/y2024/a_0001.dat", false},
        {"y2024/a_0001.dat", false},
        {"Firewalls/Sub/10.1.2.3/y2024/a_0001.dat", false},
        {"Firewalls/10.1.2.3", false},
    };
    for (const auto& [key, place] : cases) EXPECT_EQ(IsDatabaseKey(key), place) << key;
}

// A device's shard must not change between builds: the summaries of the
// shards of one export are put together, and an incremental state records
// its shard. The values are FNV-1a (64 bit) of the key, modulo the count.
TEST(Shards, AreTheKeysHashModuloTheCount) {
    // The expected shards are fixed numbers, not computed in the test. A change to the hash or to
    // the reduction therefore fails here, before states recorded by earlier builds stop matching.
    EXPECT_EQ(ShardOf("Firewalls/10.1.2.3", 3), 1);
    EXPECT_EQ(ShardOf("Firewalls/10.1.2.3", 7), 2);
    EXPECT_EQ(ShardOf("Firewalls/10.1.2.3", kMaxShards), 4868);
    EXPECT_EQ(ShardOf("Switches/10.0.0.7", 7), 0);
    EXPECT_EQ(ShardOf("a", 7), 5);
    EXPECT_EQ(ShardOf("", 100000), 56037);
    // A single shard puts every key in shard 0, and a count of 0 also answers 0.
    EXPECT_EQ(ShardOf("Firewalls/10.1.2.3", 1), 0);
    EXPECT_EQ(ShardOf("Firewalls/10.1.2.3", 0), 0);
}

TEST(Shards, ParseKOfN) {
    struct Case {
        const char* text;
        bool accepted;
        // Defaults of 0 let refused rows give only their text and false.
        int shard = 0;
        int shards = 0;
    };
    // Per the rows, accepted text is two plain decimal numbers joined by one '/', with the shard
    // below the count and the count from 1 to 100000. Signs, blanks, a missing side, a third field
    // and the zero-padded 0000001 are refused.
    const Case cases[] = {
        {"0/1", true, 0, 1},         {"2/3", true, 2, 3},         {"99999/100000", true, 99999, 100000},
        {"3/3", false},              {"0/0", false},              {"0/100001", false},
        {"1", false},                {"/3", false},               {"1/", false},
        {"-1/3", false},             {"1/+3", false},             {"1 /3", false},
        {"0000001/3", false},        {"1/2/3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting both outputs at -1 shows that ParseShard wrote them on the accepted rows.
        // Refused rows do not check them, so what a refusal leaves in them is not pinned.
        int shard = -1, shards = -1;
        // ASSERT, so that a wrong accept or refuse stops the row before its values are compared.
        ASSERT_EQ(ParseShard(c.text, shard, shards), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(shard, c.shard);
            EXPECT_EQ(shards, c.shards);
        }
    }
}

TEST(ValidateDataFolder, AcceptsFoldersFromTheTopDownToADevice) {
    test::TempDir dir;
    std::string out = dir.Path("out");
    test::MakeFolders(out);
    // Creates the whole chain of folders for a path relative to the temporary folder.
    auto put = [&](const std::string& relative) { test::MakeFolders(dir.Path(relative)); };
    put("hive/Firewall/10.1.2.3/y2019");
    put("hive/Linux/10.4.4.4/other");
    // A year folder with a device and its year folder further below.
    put("yearabove/Firewall/10.1.2.3/y2020/10.9.9.9/y2021");
    put("empty");
    // The year folder at depth 5, then at depth 6.
    put("depth5/a/b/c/10.1.1.1/y2019");
    put("depth6/a/b/c/d/10.1.1.1/y2019");
    // A device reachable only through a dot folder, here .snapshot or .old, does not count, so
    // "hidden" is refused.
    put("hidden/.snapshot/10.1.1.1/y2019");
    put("hidden/T/.old/10.1.1.2/y2019");
    // A device with no year folder (only "archives") is not enough, and neither is a year folder
    // with no device above it.
    put("noyear/T/10.1.1.1/archives");
    put("nodevice/T/y2019");

    const std::string kRejected = "Invalid ZARN Directory Selection";
    struct Row {
        std::string path;
        bool accepted;
        std::string logLine;  // a line the check must log, besides the rejection
    };
    // A device folder and the folders above it are accepted. A year folder on its own is refused,
    // but one holding a deeper device (yearabove) is accepted. depth5 is found while depth6 is
    // refused with the four-level message, and "/" and "" are refused as invalid paths.
    const Row rows[] = {
        {dir.Path("hive"), true, ""},
        {dir.Path("hive/Firewall"), true, ""},
        {dir.Path("hive/Firewall/10.1.2.3"), true, ""},
        {dir.Path("hive/Firewall/10.1.2.3/y2019"), false, ""},
        {dir.Path("yearabove/Firewall/10.1.2.3/y2020"), true, ""},
        {dir.Path("empty"), false, ""},
        {dir.Path("missing"), false, ""},
        {dir.Path("depth5"), true, ""},
        {dir.Path("depth6"), false,
         "ERROR more than 4 nested search levels specified for ZARN directory to reach device level"},
        {dir.Path("hidden"), false, ""},
        {dir.Path("noyear"), false, ""},
        {dir.Path("nodevice"), false, ""},
        {"/", false, "ERROR Invalid ZARN directory path specified"},
        {"", false, "ERROR Invalid ZARN directory path specified"},
    };

    // One engine checks every row. The run log is opened and closed around each check and then
    // taken away, so each row reads only its own lines.
    ZARNConverterUtils engine;
    engine.settings.output = out;
    engine.statusCallback = CaptureStatus;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        gStatusTexts.clear();
        // The log must be open before ValidateDataFolder, because the check writes its search,
        // error and rejection lines to it.
        ASSERT_TRUE(engine.OpenRunLog());
        bool accepted = engine.ValidateDataFolder(row.path);
        engine.CloseRunLog();
        // Taken only after CloseRunLog, so the whole file is read.
        std::vector<std::string> log = TakeRunLog(out);

        EXPECT_EQ(accepted, row.accepted);
        if (row.accepted) {
            EXPECT_TRUE(gStatusTexts.empty());
            EXPECT_TRUE(Matching(log, kRejected).empty());
        } else {
            // A refusal reports exactly one status text, the rejection, and that text is also the
            // log's last line, after any search or error lines.
            EXPECT_EQ(gStatusTexts, std::vector<std::string>{kRejected});
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back(), kRejected);
        }
        if (!row.logLine.empty()) {
            // A row's extra line must appear exactly once in the log.
            EXPECT_EQ(Matching(log, row.logLine), std::vector<std::string>{row.logLine});
        }
        // A check is not a run: it never reports errors.
        EXPECT_FALSE(engine.errorsOccurred);
    }
}

TEST(ValidateDataFolder, LogsTheSearchWithoutGoingPastTheFirstHit) {
    test::TempDir dir;
    std::string out = dir.Path("out");
    test::MakeFolders(out);
    std::string hive = dir.Path("hive");
    // Two type folders, A before B, each holding a device with a year folder.
    test::MakeFolders(test::Joined(hive, "A/10.1.1.1/y2019"));
    test::MakeFolders(test::Joined(hive, "B/10.2.2.2/y2019"));

    ZARNConverterUtils engine;
    engine.settings.output = out;
    ASSERT_TRUE(engine.OpenRunLog());
    EXPECT_TRUE(engine.ValidateDataFolder(hive));
    engine.CloseRunLog();

    // The year folder answers before it is searched; B is never visited.
    std::vector<std::string> expected = {
        "Locator Thread[0] . Searching Directory " + hive + " ...",
        "Locator Thread[0] .. Searching Directory " + test::Joined(hive, "A") + " ...",
        "Locator Thread[0] ... Searching Directory " + test::Joined(hive, "A/10.1.1.1") + " ...",
        "Locator Thread[0] ... Closing Directory Search for " + test::Joined(hive, "A/10.1.1.1"),
        "Locator Thread[0] .. Closing Directory Search for " + test::Joined(hive, "A"),
        "Locator Thread[0] . Closing Directory Search for " + hive,
    };
    // Each level adds one dot, and a Closing line answers every Searching line in reverse order,
    // so the log nests the way the walk does.
    EXPECT_EQ(TakeRunLog(out), expected);
}

// ---------------------------------------------------------------------------
// Locator Thread

class LocatorTest : public ::testing::Test {
protected:
    // `data` and `out` are sibling folders, so run logs written to `out` never appear in the tree
    // the Locator walks.
    void SetUp() override {
        data = dir.Path("data");
        out = dir.Path("out");
        test::MakeFolders(data);
        test::MakeFolders(out);
        engine.settings.output = out;
    }

    // Runs the Locator on `input` with a run log open; returns the log texts.
    std::vector<std::string> Locate(const std::string& input) {
        // LocatorThreadProc is called directly on the test's thread with the engine as its
        // argument, and its return value is kept in `returned` for the checks.
        engine.settings.input = input;
        EXPECT_TRUE(engine.OpenRunLog());
        returned = LocatorThreadProc(&engine);
        engine.CloseRunLog();
        return TakeRunLog(out);
    }

    // Copies deviceList in its own order, so a comparison checks both which devices were found and
    // the order the walk added them.
    std::vector<std::string> Devices() { return {engine.deviceList.begin(), engine.deviceList.end()}; }

    void Folders(const std::vector<std::string>& relatives) {
        // Creates each path below `data`, with the '/' separators as written.
        for (const std::string& relative : relatives) test::MakeFolders(data + "/" + relative);
    }

    test::TempDir dir;
    std::string data;
    std::string out;
    ZARNConverterUtils engine;
    // Starts at -1, so a Locate that never stored a result cannot pass for a run that returned 0.
    int returned = -1;
};

TEST_F(LocatorTest, LogsEachSearchedFolderWithItsIndentation) {
    // Two devices under one type folder. Only `data` and Windows are searched; a device folder is
    // recorded without being searched.
    Folders({"Windows/10.1.1.1/y2019", "Windows/10.1.1.2/y2020"});

    std::vector<std::string> log = Locate(data);

    // The start lines come first, then a Searching and Closing pair for each searched folder, then
    // the number of devices found.
    std::vector<std::string> expected = {
        "Starting Locator Thread",
        "Locator Thread[0] Started",
        "Locator Thread[0] . Searching Directory " + data + " ...",
        "Locator Thread[0] .. Searching Directory " + test::Joined(data, "Windows") + " ...",
        "Locator Thread[0] .. Closing Directory Search for " + test::Joined(data, "Windows"),
        "Locator Thread[0] . Closing Directory Search for " + data,
        "Locator Thread[0] Finished finding 2 devices",
        "Locator Thread Finished",
    };
    EXPECT_EQ(log, expected);
    EXPECT_EQ(returned, 0);
    // totalDevices must agree with the number of entries in deviceList.
    EXPECT_EQ(engine.results().totalDevices, 2);
    EXPECT_EQ(Devices(),
              (std::vector<std::string>{test::Joined(data, "Windows/10.1.1.1"), test::Joined(data, "Windows/10.1.1.2")}));
    EXPECT_FALSE(engine.errorsOccurred);
}

TEST_F(LocatorTest, FindsDevicesDepthFirstInFolderNameOrder) {
    // Upper-case folding puts "_" after the letters; plain bytes would put it
    // between "Zeta" and "alpha", lower-case folding before "alpha".
    Folders({"alpha/10.0.0.2", "alpha/10.0.0.10", "Zeta/10.3.3.3", "_under/10.4.4.4", "Beta/sub/10.5.5.5",
             "Beta/10.6.6.6"});
    // A file with a device name is not a device.
    test::WriteFile(test::Joined(data, "alpha/10.7.7.7"), "not a folder");

    Locate(data);

    std::vector<std::string> expected = {
        test::Joined(data, "alpha/10.0.0.10"),   test::Joined(data, "alpha/10.0.0.2"),
        test::Joined(data, "Beta/10.6.6.6"),     test::Joined(data, "Beta/sub/10.5.5.5"),
        test::Joined(data, "Zeta/10.3.3.3"),     test::Joined(data, "_under/10.4.4.4"),
    };
    EXPECT_EQ(Devices(), expected);
    EXPECT_EQ(engine.results().totalDevices, 6);
}

TEST_F(LocatorTest, ADataFolderThatIsADeviceIsTheOnlyDevice) {
    // The device's year folder holds another device-named folder, which must not be listed because
    // the walk never enters the given device.
    Folders({"Firewall/10.1.2.3/y2019/10.9.9.9"});
    // Given with '/' before its names, which Windows separates as it does '\'.
    std::string device = data + "/Firewall/10.1.2.3";

    std::vector<std::string> log = Locate(device);

    EXPECT_EQ(Devices(), std::vector<std::string>{device});
    EXPECT_EQ(engine.results().totalDevices, 1);
    // The device folder itself is never searched.
    EXPECT_EQ(log, (std::vector<std::string>{"Starting Locator Thread", "Locator Thread[0] Started",
                                             "Locator Thread[0] Finished finding 1 devices",
                                             "Locator Thread Finished"}));
}

TEST_F(LocatorTest, NeverSearchesDotFoldersOrInsideDevices) {
    Folders({".snapshot/T/10.1.1.1", ".cache/10.2.2.2", "T/.old/10.3.3.3", "T/10.4.4.4/y2019/10.5.5.5",
             "T/10.4.4.4/10.6.6.6"});

    std::vector<std::string> log = Locate(data);

    EXPECT_EQ(Devices(), std::vector<std::string>{test::Joined(data, "T/10.4.4.4")});
    EXPECT_EQ(engine.results().totalDevices, 1);
    // Any logged path through a dot folder would contain "/.".
    EXPECT_TRUE(Matching(log, "/.").empty()) << "a dot folder was searched";
    EXPECT_TRUE(Matching(log, "10.4.4.4").empty()) << "a device folder was searched";
    // Only `data` and T are searched, so exactly two Searching lines appear.
    EXPECT_EQ(Matching(log, "Searching Directory").size(), 2u);
}

TEST_F(LocatorTest, ShortOrMissingInput) {
    struct Row {
        std::string input;
        bool error;
    };
    // "" and "/" are invalid paths and raise errorsOccurred. A missing folder only cannot be
    // searched, so it finds no devices and raises no error.
    const Row rows[] = {{"", true}, {"/", true}, {dir.Path("missing"), false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        // The engine is shared by the rows, so the flag is reset to keep an earlier row's error
        // from reaching the next row's check.
        engine.errorsOccurred = false;
        std::vector<std::string> log = Locate(row.input);
        EXPECT_EQ(returned, 0);
        EXPECT_EQ(engine.results().totalDevices, 0);
        EXPECT_TRUE(Devices().empty());
        EXPECT_EQ(engine.errorsOccurred, row.error);
        EXPECT_EQ(Matching(log, "Locator Thread[0] ERROR Invalid szPath").size(), row.error ? 1u : 0u);
        // A folder that cannot be searched is passed over silently.
        EXPECT_EQ(Matching(log, "ERROR").size(), row.error ? 1u : 0u);
        EXPECT_EQ(Matching(log, "Locator Thread[0] Finished finding 0 devices").size(), 1u);
    }
    // With no engine the thread procedure returns 1, while every run with an engine returned 0
    // above.
    EXPECT_EQ(LocatorThreadProc(nullptr), 1);
}

// A whole run: the Locator's depth error is reported at the end, and the
// devices it did find are exported all the same.
TEST(LocatorRun, TooDeepFoldersMakeAnErrorRunThatStillExportsTheOthers) {
    test::TempDir dir;
    std::string data = dir.Path("data");
    std::string out = dir.Path("out");
    test::MakeFolders(out);

    std::string chain = data;
    // The chain d1..d9 holds no device; only its depth matters.
    for (int level = 1; level <= 9; ++level) chain += "/d" + std::to_string(level);
    test::MakeFolders(chain);  // d9 lies nine levels below the data folder
    // The device folder below d7 is created beside the deeper chain, and the log must still count
    // both devices.
    std::string d7 = test::Joined(data, "d1/d2/d3/d4/d5/d6/d7");
    test::NuggetSpec deepNugget;
    deepNugget.host = "deephost";
    // Two messages here and three for plainhost give the five messages the summary must report.
    deepNugget.messages = test::Messages("deep", 2);
    test::PutFile(test::Joined(d7, "10.8.8.8/y2019/10.8.8.8_0001.dat"),
                  test::MakeArchive({test::MakeNugget(deepNugget)}));
    test::NuggetSpec plainNugget;
    plainNugget.host = "plainhost";
    plainNugget.messages = test::Messages("plain", 3);
    test::PutFile(test::Joined(data, "T/10.1.1.1/y2019/10.1.1.1_0001.dat"),
                  test::MakeArchive({test::MakeNugget(plainNugget)}));

    ZARNConverterUtils engine;
    test::ExportSettings settings;
    settings.threads = 1;
    // `result` carries the run log, the output files and the totals checked below.
    test::ExportResult result = test::RunExportInto(engine, data, out, settings);
    ASSERT_TRUE(result.ran);
    std::vector<std::string> log = test::LogTexts(result.log);

    EXPECT_EQ(Matching(log, "Locator Thread[0] ERROR more than 8 nested search levels specified"),
              std::vector<std::string>{"Locator Thread[0] ERROR more than 8 nested search levels specified"});
    EXPECT_EQ(Matching(log, "Locator Thread[0] Finished finding").size(), 1u);
    EXPECT_EQ(Matching(log, "Locator Thread[0] Finished finding 2 devices").size(), 1u);
    EXPECT_TRUE(result.errors);
    EXPECT_EQ(result.files.size(), 2u);
    EXPECT_EQ(result.files.count("deephost__fw01__10.8.8.8__0.1.log"), 1u);
    EXPECT_EQ(result.files.count("plainhost__fw01__10.1.1.1__0.1.log"), 1u);
    EXPECT_EQ(result.totalMessages, 5);

    // The one summary line must count 5 of 5 messages and end with the errors notice, because the
    // Locator's depth error marks the run even though both devices were exported.
    std::vector<std::string> summary = Matching(log, " Export of 2 ZARN Devices Completed in ");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_NE(summary[0].find(" 5 matching messages of 5 messages total, "), std::string::npos) << summary[0];
    const std::string kErrorsTail = ".  Some ERRORS Occurred (See LogFile)";
    // Guards the substr below: with a summary shorter than the tail, the start position would wrap
    // around and substr would throw.
    ASSERT_GE(summary[0].size(), kErrorsTail.size());
    EXPECT_EQ(summary[0].substr(summary[0].size() - kErrorsTail.size()), kErrorsTail);
}

}  // namespace
}  // namespace zarn
