// Output folder cleaning: only the run's format folder is emptied, links are
// removed without being followed, and what cannot be deleted stays uncounted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/zarnconverterutils.h"
#include "support/datafolder.h"
#include "support/tempdir.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// The status callback is a plain function, which cannot capture state, so texts collect in a
// global. SetUp and the looping tests clear it.
std::vector<std::string> gStatus;
void CollectStatus(const char* text) { gStatus.emplace_back(text); }

// Marks a file immutable, so that even root cannot delete it, and lifts the
// mark again on destruction.
class ImmutableFile {
public:
    // set_ records whether this object placed the mark, so the destructor only lifts a mark it
    // set. error_ keeps the errno for the skip message.
    explicit ImmutableFile(const std::string& path) : path_(path) { set_ = SetFlag(true, error_); }
    ~ImmutableFile() {
        int ignored = 0;
        if (set_) SetFlag(false, ignored);
    }
    bool set() const { return set_; }
    const char* error() const { return std::strerror(error_); }

private:
    // The flags are read, changed in one bit and written back, so the file's other attribute flags
    // stay as they were. errno is saved before close, which could change it. Setting the immutable
    // flag needs CAP_LINUX_IMMUTABLE and a file system that supports it, which is why the test
    // below may skip.
    bool SetFlag(bool on, int& error) {
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
            return false;
        }
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (!ok) error = errno;
        ::close(fd);
        return ok;
    }

    std::string path_;
    bool set_ = false;
    int error_ = 0;
};

class CleaningTest : public ::testing::Test {
protected:
    void SetUp() override {
        gStatus.clear();
        out = dir.Path("out");
        test::MakeFolders(out);
        engine.statusCallback = CollectStatus;
    }

    void Clean(const std::string& output, int32_t format) {
        engine.settings.output = output;
        engine.settings.format = format;
        engine.CleanOutputFolder();
    }

    // Sorted because directory_iterator gives no fixed order.
    static std::vector<std::string> Names(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir dir;
    std::string out;
    ZARNConverterUtils engine;
};

TEST_F(CleaningTest, OnlyTheFormatFolderIsEmptied) {
    // The array is indexed by format number, so its order must match Simple, Tidebridge and
    // Syslog5424 as 0, 1 and 2. The f == format check below relies on the same order.
    const char* folders[] = {"output", "output-tidebridge", "output-syslog"};
    for (int32_t format : {Simple, Tidebridge, Syslog5424}) {
        SCOPED_TRACE(folders[format]);
        // The files are put back on every pass, because the previous pass emptied one folder.
        for (const char* folder : folders) test::PutFile(out + "/" + folder + "/h__a__s__0.1.log", "line\n");
        test::WriteFile(out + "/ZARNExportUtility-20200506T125553.log", "run log\n");
        test::WriteFile(out + "/other.txt", "x");
        Clean(out, format);
        for (int32_t f = 0; f < 3; ++f) {
            std::string folder = out + "/" + folders[f];
            ASSERT_TRUE(fs::is_directory(folder));
            EXPECT_EQ(fs::is_empty(folder), f == format) << folders[f];
        }
        // The run log and other top-level files survive the cleaning of every format.
        EXPECT_EQ(Names(out), (std::vector<std::string>{"ZARNExportUtility-20200506T125553.log", "other.txt", "output",
                                                        "output-syslog", "output-tidebridge"}));
    }
}

TEST_F(CleaningTest, CountsEveryFileBelowAndRemovesSubFolders) {
    // The same with the output folder given with a trailing separator.
    for (bool trailing : {false, true}) {
        SCOPED_TRACE(trailing ? "trailing separator" : "plain");
        gStatus.clear();
        std::string folder = out + "/output-tidebridge";
        test::PutFile(folder + "/a__b__c__0.1.log", "1");
        test::PutFile(folder + "/a__b__c__1.1.log", "2");
        test::PutFile(folder + "/.keep", "");
        test::PutFile(folder + "/sub/one", "3");
        test::PutFile(folder + "/sub/.two", "4");
        // With a trailing separator, the shown path becomes out + "//output-tidebridge". The
        // status text keeps the output folder as given and joins it with "/". The count of 5
        // includes the hidden .keep and both files under sub, but not sub itself.
        std::string output = trailing ? out + "/" : out;
        Clean(output, Tidebridge);
        ASSERT_TRUE(fs::is_directory(folder));
        EXPECT_TRUE(fs::is_empty(folder));
        std::string shown = output + "/output-tidebridge";
        EXPECT_EQ(gStatus, (std::vector<std::string>{"Cleaning Output Folder: " + shown + "...",
                                                      "Cleaned 5 files in Output Folder: " + shown}));
    }
}

TEST_F(CleaningTest, EmptyFormatFolderCountsNothing) {
    test::MakeFolders(out + "/output");
    Clean(out, Simple);
    EXPECT_TRUE(fs::is_directory(out + "/output"));
    ASSERT_EQ(gStatus.size(), 2u);
    EXPECT_EQ(gStatus[1], "Cleaned 0 files in Output Folder: " + out + "/output");
}

// Neither a missing format folder nor a missing output folder produces any status text.
TEST_F(CleaningTest, MissingFormatFolderGivesNoStatusText) {
    Clean(out, Syslog5424);
    EXPECT_TRUE(gStatus.empty());
    // Not created here: the first output file creates it.
    EXPECT_FALSE(fs::exists(out + "/output-syslog"));
    Clean(dir.Path("no-such-output"), Simple);
    EXPECT_TRUE(gStatus.empty());
}

// Of the four files, a, locked/free and z are deleted, so the count is 3. locked/stuck stays, and
// with it its folder, which is not empty.
TEST_F(CleaningTest, FileThatCannotBeDeletedStaysUncounted) {
    std::string folder = out + "/output";
    test::PutFile(folder + "/a", "1");
    test::PutFile(folder + "/locked/free", "2");
    test::PutFile(folder + "/locked/stuck", "3");
    test::PutFile(folder + "/z", "4");
    ImmutableFile stuck(folder + "/locked/stuck");
    if (!stuck.set()) GTEST_SKIP() << "cannot mark a file immutable here (" << stuck.error() << ")";
    Clean(out, Simple);
    // The file stays, and so does the folder that holds it; the walk goes on.
    EXPECT_EQ(test::ReadTree(folder), (std::map<std::string, std::string>{{"locked/stuck", "3"}}));
    ASSERT_EQ(gStatus.size(), 2u);
    EXPECT_EQ(gStatus[1], "Cleaned 3 files in Output Folder: " + folder);
}

TEST_F(CleaningTest, LinksAreRemovedNotFollowed) {
    // Folders and files outside the format folder that links point to.
    std::string outside = dir.Path("precious");
    test::PutFile(outside + "/keep1", "a");
    test::PutFile(outside + "/deeper/keep2", "b");
    test::WriteFile(dir.Path("precious.txt"), "c");
    std::string folder = out + "/output";
    test::PutFile(folder + "/file", "x");
    // The links cover a link to a folder, a link to a file, a dangling link, and a link one folder
    // down. Following any of them would delete or change what ReadTree and ReadFile check below.
    ASSERT_EQ(::symlink(outside.c_str(), (folder + "/to-folder").c_str()), 0);
    ASSERT_EQ(::symlink(dir.Path("precious.txt").c_str(), (folder + "/to-file").c_str()), 0);
    ASSERT_EQ(::symlink(dir.Path("gone").c_str(), (folder + "/dangling").c_str()), 0);
    test::MakeFolders(folder + "/sub");
    ASSERT_EQ(::symlink(outside.c_str(), (folder + "/sub/nested-link").c_str()), 0);

    Clean(out, Simple);
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(test::ReadTree(outside), (std::map<std::string, std::string>{{"deeper/keep2", "b"}, {"keep1", "a"}}));
    EXPECT_EQ(test::ReadFile(dir.Path("precious.txt")), "c");
}

// DeleteFolderContents returns 0 both for a path that does not exist and for a plain file, and the
// file keeps its content.
TEST_F(CleaningTest, DeleteFolderContentsOfAMissingFolderCountsZero) {
    EXPECT_EQ(engine.DeleteFolderContents(dir.Path("missing")), 0);
    test::WriteFile(dir.Path("plain-file"), "x");
    EXPECT_EQ(engine.DeleteFolderContents(dir.Path("plain-file")), 0);
    EXPECT_EQ(test::ReadFile(dir.Path("plain-file")), "x");
}

// Whole runs: cleaning happens before the export writes its files.
class CleanRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir.Path("data");
        out = dir.Path("out");
        test::MakeFolders(out);
        test::NuggetSpec spec;
        spec.messages = test::Messages("message", 3);
        // One archive holding one Nugget File of 3 messages yields one output file of 3 lines.
        test::PutFile(data + "/Firewall/10.0.0.1/y2020/10.0.0.1_0001.dat", test::MakeArchive({test::MakeNugget(spec)}));
    }

    test::TempDir dir;
    std::string data;
    std::string out;
};

TEST_F(CleanRunTest, RepeatedRunsAppendUnlessCleaned) {
    ZARNConverterUtils engine;
    test::ExportSettings settings;
    settings.threads = 1;
    test::ExportResult first = test::RunExportInto(engine, data, out, settings);
    ASSERT_TRUE(first.ran);
    ASSERT_EQ(first.files.size(), 1u);
    const std::string name = first.files.begin()->first;
    const std::string once = first.files.begin()->second;
    ASSERT_EQ(test::SplitLines(once).size(), 3u);

    // Without cleaning the same export doubles the file.
    test::ExportResult second = test::RunExportInto(engine, data, out, settings);
    // The second run writes to the same file name and appends, so the file holds the first output
    // twice.
    EXPECT_EQ(second.files, (std::map<std::string, std::string>{{name, once + once}}));

    // With cleaning, leftovers of earlier runs go; the run logs and other formats stay.
    test::PutFile(out + "/output-tidebridge/leftover/old.log", "old");
    test::PutFile(out + "/output-syslog/h__a__s__0.1.log", "other format");
    test::WriteFile(out + "/ZARNExportUtility-20000101T000000.log", "old run log");
    settings.clean = true;
    test::ExportResult cleaned = test::RunExportInto(engine, data, out, settings);
    ASSERT_TRUE(cleaned.ran);
    EXPECT_EQ(cleaned.files, (std::map<std::string, std::string>{{name, once}}));
    EXPECT_EQ(test::ReadFile(out + "/output-syslog/h__a__s__0.1.log"), "other format");
    EXPECT_EQ(test::ReadFile(out + "/ZARNExportUtility-20000101T000000.log"), "old run log");
    std::vector<std::string> texts = test::LogTexts(cleaned.log);
    std::string folder = out + "/output-tidebridge";
    auto cleaning = std::find(texts.begin(), texts.end(), "Cleaning Output Folder: " + folder + "...");
    ASSERT_NE(cleaning, texts.end()) << cleaned.log;
    ASSERT_NE(cleaning + 1, texts.end());
    // With the default settings, the run's format folder is output-tidebridge. It held 2 files:
    // the leftover and the output file written twice before.
    EXPECT_EQ(cleaning[1], "Cleaned 2 files in Output Folder: " + folder);
    // Cleaning comes after the settings block and before the devices are sought.
    auto estimating = std::find(texts.begin(), texts.end(), "Estimating the number of ZARN devices...");
    // texts are compared as iterators into the same vector, so the comparison checks their order.
    EXPECT_LT(cleaning, estimating);
    // The search for "  clean=TRUE" ends at the cleaning line, so it only succeeds if the settings
    // block comes before cleaning.
    EXPECT_NE(std::find(texts.begin(), cleaning, "  clean=TRUE"), cleaning);
}

}  // namespace
}  // namespace zarn
