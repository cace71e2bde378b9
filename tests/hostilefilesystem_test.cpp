// Runs on data and output folders that others can write into: links, FIFOs,
// loops, deep paths, folders that cannot be listed and names with line
// breaks. Nothing outside the output folder may change, nothing may hang or
// repeat, and the run log must say what was missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "engine/zarnconverterutils.h"
#include "output/regexfilter.h"
#include "platform/filesystem.h"
#include "support/datafolder.h"
#include "support/runhelpers.h"
#include "support/scriptedfilesystem.h"
#include "support/tempdir.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A call that has not returned by then is taken as hung.
constexpr auto kHangGuard = std::chrono::seconds(60);

// Every entry below `root`, links not followed: relative path -> kind and,
// for files, contents; for links, their target.
std::map<std::string, std::string> ListTree(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string relative = it->path().lexically_relative(root).string();
        fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            tree[relative] = "link -> " + fs::read_symlink(it->path()).string();
        } else if (fs::is_regular_file(status)) {
            tree[relative] = "file " + test::ReadFile(it->path().string());
        } else if (fs::is_directory(status)) {
            tree[relative] = "folder";
        } else {
            tree[relative] = "special";
        }
    }
    return tree;
}

// The tree without the entries below `output` (which the run may change).
std::map<std::string, std::string> OutsideOf(const std::map<std::string, std::string>& tree, const std::string& output) {
    std::map<std::string, std::string> outside;
    for (const auto& [path, what] : tree) {
        if (path != output && path.rfind(output + "/", 0) != 0) outside[path] = what;
    }
    return outside;
}

std::string OneArchive(const std::string& prefix, int count, const std::string& host = "h1") {
    test::NuggetSpec spec;
    spec.host = host;
    spec.messages = test::Messages(prefix, count);
    return test::MakeArchive({test::MakeNugget(spec)});
}

size_t CountContaining(const Strings& lines, const std::string& part) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// Every output line of the run, in file order.
Strings OutputLines(const test::ExportResult& result) {
    Strings lines;
    for (const auto& [name, text] : result.files) {
        for (const std::string& line : test::SplitLines(text)) lines.push_back(line);
    }
    return lines;
}

template <typename F>
auto WithHangGuard(F f) {
    auto done = std::async(std::launch::async, f);
    if (done.wait_for(kHangGuard) != std::future_status::ready) {
        ADD_FAILURE() << "hung";
        std::abort();  // a thread stuck in a FIFO open cannot be joined
    }
    return done.get();
}

class HostileFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir.Path("data");
        out = dir.Path("out");
        device = data + "/Firewall/10.0.0.1";
        test::PutFile(device + "/y2020/10.0.0.1_0001.dat", OneArchive("alpha", 3));
        test::MakeFolders(out);
    }

    test::ExportResult Run(const test::ExportSettings& settings = {}) {
        return WithHangGuard([&] { return test::RunExportInto(engine, data, out, settings); });
    }

    test::TempDir dir;
    std::string data;
    std::string out;
    std::string device;
    ZARNConverterUtils engine;
};

// ---- The format folder and the files the run writes ----

TEST_F(HostileFileSystemTest, FormatFolderThatIsALinkIsRefusedAndNothingOutsideChanges) {
    std::string elsewhere = dir.Path("elsewhere");
    test::PutFile(elsewhere + "/precious.txt", "keep me");
    fs::create_directory_symlink(elsewhere, out + "/output-tidebridge");
    for (bool clean : {true, false}) {
        auto before = OutsideOf(ListTree(dir.path()), "out");
        test::ExportSettings settings;
        settings.clean = clean;
        test::ResetCallbacks();
        engine.statusCallback = test::RecordStatus;
        test::ExportResult result = Run(settings);
        EXPECT_FALSE(result.ran) << "clean=" << clean;
        EXPECT_EQ(OutsideOf(ListTree(dir.path()), "out"), before) << "clean=" << clean;
        ASSERT_FALSE(test::Callbacks().statuses.empty());
        EXPECT_NE(test::Callbacks().statuses.back().find("is a symbolic link"), std::string::npos);
    }
}

TEST_F(HostileFileSystemTest, CleaningNeverFollowsALinkBelowTheFormatFolder) {
    std::string elsewhere = dir.Path("elsewhere");
    test::PutFile(elsewhere + "/precious.txt", "keep me");
    test::PutFile(out + "/output-tidebridge/old.log", "old");
    test::PutFile(out + "/output-tidebridge/sub/older.log", "older");
    fs::create_directory_symlink(elsewhere, out + "/output-tidebridge/sub/away");
    fs::create_symlink(elsewhere + "/precious.txt", out + "/output-tidebridge/file-link");
    auto before = OutsideOf(ListTree(dir.path()), "out");
    EXPECT_EQ(engine.DeleteFolderContents(out + "/output-tidebridge"), 4);  // two files, two links
    EXPECT_EQ(OutsideOf(ListTree(dir.path()), "out"), before);
    EXPECT_TRUE(fs::is_empty(out + "/output-tidebridge"));
}

TEST_F(HostileFileSystemTest, LinkOrSpecialFileAtAnOutputFileNameIsAnErrorLineAndNeverWrittenThrough) {
    const std::string name = "/output-tidebridge/h1__app__10.0.0.1__0.1.log";
    std::string victim = dir.Path("victim.txt");
    struct Case {
        const char* what;
        void (*plant)(const std::string& at, const std::string& victim);
    };
    const Case cases[] = {
        {"link to a file", [](const std::string& at, const std::string& v) { fs::create_symlink(v, at); }},
        {"dangling link", [](const std::string& at, const std::string& v) { fs::create_symlink(v + ".new", at); }},
        {"FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"folder", [](const std::string& at, const std::string&) { fs::create_directory(at); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        test::MakeFolders(out + "/output-tidebridge");
        test::WriteFile(victim, "victim");
        // The Nugget File's application name decides the output file's name.
        test::NuggetSpec spec;
        spec.host = "h1";
        spec.appName = "app";
        spec.messages = test::Messages("alpha", 3);
        test::PutFile(device + "/y2020/10.0.0.1_0001.dat", test::MakeArchive({test::MakeNugget(spec)}));
        c.plant(out + name, victim);
        auto before = OutsideOf(ListTree(dir.path()), "out");
        test::ExportSettings oneThread;  // the thread's number is part of the name
        oneThread.threads = 1;
        test::ExportResult result = Run(oneThread);
        ASSERT_TRUE(result.ran);
        EXPECT_TRUE(result.errors);
        Strings log = test::LogTexts(result.log);
        EXPECT_EQ(CountContaining(log, "ERROR Output File \"" + out + name + "\""), 1u) << result.log;
        EXPECT_EQ(CountContaining(log, "Opening Output File for archive\""), 1u) << result.log;
        EXPECT_EQ(OutsideOf(ListTree(dir.path()), "out"), before);
    }
}

TEST(NativeFileSystem, OpensForWritingOnlyRegularFilesNotLinkedAtTheirNameOrFolder) {
    test::TempDir dir;
    FileSystem& native = FileSystem::Native();
    test::WriteFile(dir.Path("victim"), "victim");
    test::MakeFolders(dir.Path("real"));
    fs::create_directory_symlink(dir.Path("real"), dir.Path("linked-folder"));
    fs::create_symlink(dir.Path("victim"), dir.Path("real/link"));
    ASSERT_EQ(::mkfifo(dir.Path("real/fifo").c_str(), 0600), 0);
    test::MakeFolders(dir.Path("real/folder"));
    struct Case {
        const char* name;
        int appendError;  // 0: opened
        bool logOpens;
    };
    const Case cases[] = {
        {"real/new", 0, true},          {"real/link", ELOOP, false},      {"real/fifo", ENXIO, false},
        {"real/folder", EISDIR, false}, {"linked-folder/new2", ELOOP, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The run log lies in the output folder the user named, which may be a
        // link; it is only ever a new file, never one that exists at its name.
        std::unique_ptr<WritableFile> log = WithHangGuard([&] { return native.OpenLog(dir.Path(c.name)); });
        EXPECT_EQ(log != nullptr, c.logOpens);
        log.reset();
        int error = 0;
        std::unique_ptr<WritableFile> file =
            WithHangGuard([&] { return native.OpenAppend(dir.Path(c.name), error); });
        EXPECT_EQ(file != nullptr, c.appendError == 0);
        file.reset();
        EXPECT_EQ(error, c.appendError);
    }
    // A second run log at the same name is refused: the run picks another.
    EXPECT_EQ(native.OpenLog(dir.Path("real/new")), nullptr);
    EXPECT_EQ(test::ReadFile(dir.Path("victim")), "victim");
}

// ---- Archives that are not files ----

TEST_F(HostileFileSystemTest, ArchiveThatIsAFifoAtOpenTimeIsAnErrorLineWithoutHanging) {
    std::string fifo = device + "/y2020/10.0.0.1_0002.dat";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Lists the FIFO as an archive, as if it had replaced one after the listing.
    test::ScriptedFileSystem swapped(FileSystem::Native(),
                                     {{.call = test::FsCall::ListFolder, .after = [](test::CallInfo& call) {
                                           for (FolderEntry& e : *call.entries)
                                               if (e.name == "10.0.0.1_0002.dat") e.isArchive = true;
                                       }}});
    ZARNConverterUtils swappedEngine(swapped);
    test::ExportResult result =
        WithHangGuard([&] { return test::RunExportInto(swappedEngine, data, out, test::ExportSettings{}); });
    Strings log = test::LogTexts(result.log);
    EXPECT_EQ(CountContaining(log, "ERROR opening Nugget Archive File " + fifo), 1u) << result.log;
    EXPECT_TRUE(result.errors);
    EXPECT_EQ(OutputLines(result).size(), 3u);  // the real archive is exported
    int error = 0;
    EXPECT_EQ(FileSystem::Native().OpenShared(fifo, error), nullptr);
    EXPECT_EQ(error, ENXIO);
}

// ---- Walks that cannot loop ----

TEST_F(HostileFileSystemTest, LinksBackUpTheTreeAndAliasesRepeatNoMessage) {
    // Two links in the year folder to its own device folder, one to the data
    // folder, and a device type that is an alias of another.
    for (const char* name : {"up1", "up2"}) fs::create_directory_symlink(device, device + "/y2020/" + name);
    fs::create_directory_symlink(data, device + "/y2020/top");
    fs::create_directory_symlink(data + "/Firewall", data + "/FirewallAlias");
    test::PutFile(data + "/Firewall/10.0.0.2/y2020/10.0.0.2_0001.dat", OneArchive("beta", 2, "h2"));
    auto before = OutsideOf(ListTree(dir.path()), "out");

    test::ExportResult result = Run();
    ASSERT_TRUE(result.ran);
    Strings lines = OutputLines(result);
    EXPECT_EQ(lines.size(), 5u);
    for (const char* message : {"alpha 0", "alpha 1", "alpha 2", "beta 0", "beta 1"})
        EXPECT_EQ(CountContaining(lines, message), 1u) << message;
    Strings log = test::LogTexts(result.log);
    EXPECT_EQ(CountContaining(log, "nested search levels"), 0u) << result.log;
    EXPECT_EQ(CountContaining(log, "Skipping Directory " + data + "/FirewallAlias: already searched"), 1u);
    // What the link to the data folder repeats depends on which thread gets there first.
    for (const char* name : {"up1", "up2"})
        EXPECT_EQ(CountContaining(log, "Skipping Directory " + device + "/y2020/" + name + ": already searched"), 1u)
            << name << "\n" << result.log;
    EXPECT_FALSE(result.errors) << result.log;  // the data is intact
    EXPECT_EQ(OutsideOf(ListTree(dir.path()), "out"), before);
}

TEST_F(HostileFileSystemTest, TwoDevicePathsForOneFolderExportItOnce) {
    fs::create_directory_symlink(device, data + "/Firewall/10.0.0.9");
    test::ExportSettings settings;
    settings.devices = {device, data + "/Firewall/10.0.0.9"};
    test::ExportResult result = Run(settings);
    EXPECT_EQ(OutputLines(result).size(), 3u);
    EXPECT_EQ(CountContaining(test::LogTexts(result.log), ": already searched in this run"), 1u) << result.log;
}

// ---- Deep paths and folders that cannot be listed ----

TEST_F(HostileFileSystemTest, ArchiveBelowAPathLongerThanPathMaxIsExported) {
    // The data folder itself lies deep, so that the archive's path passes PATH_MAX.
    // The tree is removed by the same means, as std::filesystem cannot.
    struct Remove {
        std::string folder;
        ~Remove() { FileSystem::Native().DeleteFolderContents(folder); }
    } remove{dir.Path("d")};
    std::string deep = dir.Path("d");
    std::string component(200, 'x');
    while (deep.size() < PATH_MAX + 100) deep += "/" + component;
    ASSERT_TRUE(FileSystem::Native().CreateFolder(dir.Path("d")));
    std::string made = dir.Path("d");
    for (size_t at = dir.Path("d").size() + 1; at < deep.size(); at += component.size() + 1) {
        made += "/" + component;
        ASSERT_TRUE(FileSystem::Native().CreateFolder(made)) << made.size();
    }
    std::string deepDevice = deep + "/Firewall/10.0.0.1";
    for (const std::string& f : {deep + "/Firewall", deepDevice, deepDevice + "/y2020"})
        ASSERT_TRUE(FileSystem::Native().CreateFolder(f));
    std::string archive = deepDevice + "/y2020/10.0.0.1_0001.dat";
    int error = 0;
    std::unique_ptr<WritableFile> file = FileSystem::Native().OpenAppend(archive, error);
    ASSERT_NE(file, nullptr) << error;
    std::string bytes = OneArchive("deep", 2);
    ASSERT_EQ(file->Append(bytes.data(), bytes.size()), 0);
    ASSERT_EQ(file->Close(), 0);

    test::ExportResult result = WithHangGuard([&] { return test::RunExportInto(engine, deep, out, {}); });
    EXPECT_FALSE(result.errors) << result.log;
    EXPECT_EQ(OutputLines(result).size(), 2u) << result.log;
    EXPECT_EQ(CountContaining(test::LogTexts(result.log), "Reading Nugget Archive File \"" + archive + "\""), 1u);
}

TEST_F(HostileFileSystemTest, FolderInADeviceThatCannotBeListedIsAnErrorLine) {
    // A folder that cannot be listed (the tests run as root, which may list anything).
    test::ScriptedFileSystem unlistable(
        FileSystem::Native(),
        {{.call = test::FsCall::ListFolder, .path = test::PathMatch::Is(device + "/y2020"), .error = EACCES}});
    ZARNConverterUtils unlistableEngine(unlistable);
    test::ExportResult result =
        WithHangGuard([&] { return test::RunExportInto(unlistableEngine, data, out, test::ExportSettings{}); });
    EXPECT_TRUE(result.errors);
    EXPECT_EQ(CountContaining(test::LogTexts(result.log), "ERROR cannot search Directory " + device + "/y2020"), 1u)
        << result.log;
    EXPECT_NE(result.log.find("Some ERRORS Occurred"), std::string::npos);
}

// ---- Names with line breaks ----

TEST_F(HostileFileSystemTest, LineBreaksInNamesAreEscapedInTheRunLogAndStatusTexts) {
    const std::string forged = "x\n20200101T00:00:00.000Z  Export of 9 ZARN Devices Completed\r";
    fs::remove(device + "/y2020/10.0.0.1_0001.dat");
    test::NuggetSpec spec;
    spec.host = "h1";
    spec.messages = {"line one", "line two"};
    test::PutFile(device + "/y2020/" + forged + "_0001.dat", test::MakeArchive({test::MakeNugget(spec)}));
    // The output folder's name reaches the status texts.
    out = dir.Path("out\nfake");
    test::MakeFolders(out + "/output-tidebridge");
    test::ResetCallbacks();
    engine.statusCallback = test::RecordStatus;
    test::ExportSettings settings;
    settings.clean = true;
    test::ExportResult result = Run(settings);
    ASSERT_TRUE(result.ran);
    // Every line of the run log is a stamped line of its own.
    for (const std::string& line : test::SplitLines(result.log)) {
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        EXPECT_TRUE(line.size() >= 22 && line[8] == 'T' && line[21] == 'Z') << line;
    }
    EXPECT_EQ(CountContaining(test::LogTexts(result.log), "Completed"),
              CountContaining(test::LogTexts(result.log), "x\\n20200101T00:00:00.000Z  Export of 9 ZARN Devices Completed") + 1)
        << result.log;
    EXPECT_GE(CountContaining(test::LogTexts(result.log), "x\\n20200101T00:00:00.000Z"), 3u) << result.log;
    EXPECT_GE(CountContaining(test::Callbacks().statuses, "out\\nfake"), 2u);  // cleaning and cleaned
    for (const std::string& status : test::Callbacks().statuses) EXPECT_EQ(status.find_first_of("\r\n"), std::string::npos);
    // Output lines keep their bytes: the archive's name is part of a tidebridge line.
    ASSERT_EQ(result.files.size(), 1u);
    EXPECT_EQ(CountContaining({result.files.begin()->second}, "] [" + forged + "] ["), 1u);
}

// ---- The bounded matcher ----

TEST(BoundedMatcher, PathologicalPatternsOnAOneMebibyteMessageGiveUpOrFinish) {
    const std::string letters(1 << 20, 'a');
    struct Case {
        std::string pattern;
        RegexFilter::SearchResult expected;
    };
    std::string alternatives;  // 4096 paths from each start position, without a quantifier
    for (int i = 0; i < 12; ++i) alternatives += "(a|a)";
    // The first three took minutes to hours on one such message.
    const Case cases[] = {
        {"[a-z]*[a-z]*[0-9]", RegexFilter::SearchResult::GaveUp},
        {"\\w*\\w*z", RegexFilter::SearchResult::GaveUp},
        {".*.*.*x", RegexFilter::SearchResult::GaveUp},
        {"(a|aa)*b", RegexFilter::SearchResult::GaveUp},
        {alternatives + "[0-9]", RegexFilter::SearchResult::GaveUp},
        {"(a+)+$", RegexFilter::SearchResult::Found},
        {"a{5}$", RegexFilter::SearchResult::Found},
        {"tunnel up", RegexFilter::SearchResult::NotFound},
        // Long but linear: 64 steps at most from each start position.
        {std::string(59, 'a') + "[0-9]", RegexFilter::SearchResult::NotFound},
        {"(a)\\1[0-9]", RegexFilter::SearchResult::NotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        RegexFilter regex;
        std::string errorText;
        ASSERT_TRUE(regex.Compile(c.pattern, errorText)) << errorText;
        RegexFilter::SearchResult result =
            WithHangGuard([&] { return regex.Search(letters.data(), letters.size(), errorText); });
        EXPECT_EQ(result, c.expected) << errorText;
    }
}

TEST(BoundedMatcher, RealisticPatternsStillFindMatchesInLongMessages) {
    std::string message(1 << 20, 'a');
    message.replace(message.size() - 20, 9, "tunnel up");
    message[100] = '7';
    for (const char* pattern : {"tunnel up", "[0-9]", "deny|tunnel", "a7a"}) {
        RegexFilter regex;
        std::string errorText;
        ASSERT_TRUE(regex.Compile(pattern, errorText));
        EXPECT_EQ(regex.Search(message.data(), message.size(), errorText), RegexFilter::SearchResult::Found)
            << pattern << ": " << errorText;
    }
}

}  // namespace
}  // namespace zarn
