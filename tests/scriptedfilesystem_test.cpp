// The table of the scripted file system that the fault tests build on: which
// calls a rule picks and how often, where reads stop and writes run out of
// room, and that a stream it watches is still synced as the one below.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "support/fakefilesystem.h"
#include "support/scriptedfilesystem.h"
#include "support/tempdir.h"

namespace zarn::test {
namespace {

TEST(ScriptedFileSystem, ARuleFailsTheCallsItPicksAsOftenAsTold) {
    struct Case {
        const char* name;
        PathMatch path;
        int times;
        // Opens of a/x.dat, a/x.dat, b/x.dat, a/x.dat: the error of each (0: opened).
        std::vector<int> errors;
    };
    const Case cases[] = {
        {"once", PathMatch::Has("x.dat"), kOnce, {EBUSY, 0, 0, 0}},
        {"twice", PathMatch::Has("x.dat"), 2, {EBUSY, EBUSY, 0, 0}},
        {"always", PathMatch::Has("x.dat"), kAlways, {EBUSY, EBUSY, EBUSY, EBUSY}},
        {"one path only", PathMatch::Is("/b/x.dat"), kAlways, {0, 0, EBUSY, 0}},
        {"by the end of the path", PathMatch::EndsWith("a/x.dat"), kAlways, {EBUSY, EBUSY, 0, EBUSY}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFileSystem fake;
        fake.AddFile("/a/x.dat", "a");
        fake.AddFile("/b/x.dat", "b");
        std::vector<std::string> seen;
        ScriptedFileSystem files(
            fake, {{.call = FsCall::OpenShared,
                    .path = c.path,
                    .error = EBUSY,
                    .times = c.times,
                    .before = [&seen](const CallInfo& call) { seen.push_back(call.path); }}});
        std::vector<int> errors;
        std::vector<std::string> failed;
        for (const char* path : {"/a/x.dat", "/a/x.dat", "/b/x.dat", "/a/x.dat"}) {
            int error = 0;
            const bool opened = files.OpenShared(path, error) != nullptr;
            EXPECT_EQ(opened, error == 0) << path;
            errors.push_back(error);
            if (!opened) failed.emplace_back(path);
        }
        EXPECT_EQ(errors, c.errors);
        // The hook ran for the picked calls, the failed ones here, and only for them.
        EXPECT_EQ(seen, failed);
        EXPECT_EQ(files.Picked(0), static_cast<int>(failed.size()));
        EXPECT_EQ(files.Calls(FsCall::OpenShared), 4);
        // The calls that went through reached the file system below.
        EXPECT_EQ(fake.OpenAttempts("/a/x.dat") + fake.OpenAttempts("/b/x.dat"), 4 - static_cast<int>(failed.size()));
    }
}

TEST(ScriptedFileSystem, ReadsStopAtTheBadSpotThenFailOrEnd) {
    const std::string bytes = "0123456789abcdefghij";
    for (int error : {EIO, kEndOfFile}) {
        SCOPED_TRACE(error);
        FakeFileSystem fake;
        fake.AddFile("/f.dat", bytes);
        ScriptedFileSystem files(fake, {{.call = FsCall::Read, .error = error, .times = 2, .fromOffset = 8}});
        int openError = 0;
        auto file = files.OpenShared("/f.dat", openError);
        ASSERT_NE(file, nullptr);
        char buffer[32] = {};
        int readError = 0;
        // Bytes up to the spot; then the two reads the rule allows fail (or
        // find the end), and the spot is gone.
        ASSERT_EQ(file->Read(buffer, sizeof buffer, readError), 8);
        EXPECT_EQ(std::string(buffer, 8), bytes.substr(0, 8));
        for (int i = 0; i < 2; ++i) {
            readError = 0;
            EXPECT_EQ(file->Read(buffer, sizeof buffer, readError), error == kEndOfFile ? 0 : -1);
            EXPECT_EQ(readError, error == kEndOfFile ? 0 : EIO);
        }
        EXPECT_EQ(file->Read(buffer, sizeof buffer, readError), 12);
        EXPECT_EQ(std::string(buffer, 12), bytes.substr(8));
        EXPECT_EQ(files.Picked(0), 2);
    }
}

TEST(ScriptedFileSystem, AppendedWritesFillTheRoomAndTheFileIsSyncedBelow) {
    TempDir dir;
    const std::string path = dir.Path("out.log");
    WriteFile(path, "1234");
    ScriptedFileSystem files(FileSystem::Native(),
                             {{.call = FsCall::Write, .path = PathMatch::Has("out"), .error = ENOSPC, .fromOffset = 10}});
    int error = 0;
    std::unique_ptr<WritableFile> file = files.OpenAppend(path, error);
    ASSERT_NE(file, nullptr) << error;
    // A watched file is written through its own calls, not handed a descriptor.
    EXPECT_EQ(file->Descriptor(), -1);
    EXPECT_EQ(file->Size(), 4u);
    EXPECT_EQ(file->Append("abcd", 4), 0);
    EXPECT_EQ(file->Flush(), 0);
    EXPECT_EQ(file->Sync(), 0);
    // Past the room: the part that fits is written, then the disk is full,
    // answered by the flush once.
    EXPECT_EQ(file->Append("efgh", 4), 0);
    EXPECT_EQ(file->Flush(), ENOSPC);
    EXPECT_EQ(file->Flush(), 0);
    EXPECT_EQ(file->Close(), 0);
    EXPECT_EQ(ReadFile(path), "1234abcdef");
}

}  // namespace
}  // namespace zarn::test
