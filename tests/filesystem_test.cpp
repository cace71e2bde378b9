/*
 * Tests the platform layer against real entries made in a per-test temporary folder. It covers how
 * folder names are ordered and how a listing flags each entry. It also checks folder creation and
 * removal, folder identities through links and past PATH_MAX, shared opens with 64-bit seeks,
 * error texts, and the string helpers that join, trim and split paths. CreateFolder makes one
 * level per call, while CreateFolders makes every missing level and reports the errno of the level
 * that failed.
 */
#include "platform/filesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "support/tempdir.h"

namespace zarn {
namespace {

TEST(FolderNameLess, OrdersLikeTheOriginalPlatform) {
    // Letters compare as upper case, so '_' (0x5F) sorts after letters and
    // lower-case names interleave with upper-case ones.
    std::vector<std::string> names = {"b", "_x", "A", "a1", "B0", "10.1.2.3", "10.1.2.10", "y2019", "Y2018", ".snap"};
    std::sort(names.begin(), names.end(), FolderNameLess);
    std::vector<std::string> expected = {".snap", "10.1.2.10", "10.1.2.3", "A", "a1", "b", "B0", "Y2018", "y2019", "_x"};
    EXPECT_EQ(names, expected);
}

TEST(NativeFileSystem, ListFolderGivesEveryEntryWithItsKind) {
    test::TempDir dir;
    test::MakeFolders(dir.Path("sub"));
    test::WriteFile(dir.Path("file.dat"), "x");
    // The target "sub" is relative and resolves against the link's own folder.
    ASSERT_EQ(::symlink("sub", dir.Path("link").c_str()), 0);
    // A FIFO gives an entry that is neither a regular file nor a folder.
    ASSERT_EQ(::mkfifo(dir.Path("pipe").c_str(), 0600), 0);

    std::vector<FolderEntry> entries;
    ASSERT_TRUE(FileSystem::Native().ListFolder(dir.path(), entries));
    std::vector<std::string> seen;
    for (const FolderEntry& e : entries) {
        seen.push_back(e.name + (e.isFolder ? "/" : "") + (e.isArchive ? "*" : ""));
    }
    // A link to a folder counts as a folder; a pipe carries neither flag.
    EXPECT_EQ(seen, (std::vector<std::string>{"./", "../", "file.dat*", "link/", "pipe", "sub/"}));
}

TEST(NativeFileSystem, UnreadableFolderCannotBeSearched) {
    std::vector<FolderEntry> entries;
    EXPECT_FALSE(FileSystem::Native().ListFolder("/nonexistent/zarn", entries));
}

TEST(NativeFileSystem, FolderTestsAndRemoval) {
    test::TempDir dir;
    FileSystem& fs = FileSystem::Native();
    std::string sub = dir.Path("sub");
    EXPECT_TRUE(fs.CreateFolder(sub));
    EXPECT_TRUE(fs.IsDirectory(sub));
    EXPECT_FALSE(fs.CreateFolder(dir.Path("missing/sub")));  // one level only
    test::WriteFile(sub + "/f", "x");
    EXPECT_TRUE(fs.Exists(sub + "/f"));
    EXPECT_FALSE(fs.IsDirectory(sub + "/f"));
    EXPECT_FALSE(fs.RemoveFolder(sub));  // not empty
    EXPECT_TRUE(fs.DeleteFile(sub + "/f"));
    EXPECT_FALSE(fs.Exists(sub + "/f"));
    EXPECT_TRUE(fs.RemoveFolder(sub));
    EXPECT_FALSE(fs.IsDirectory(sub));
}

TEST(NativeFileSystem, IdOfFollowsLinksAndReachesPastPathMax) {
    test::TempDir dir;
    FileSystem& fs = FileSystem::Native();
    // Deeper than PATH_MAX, made one level at a time.
    std::string deep = dir.Path("Deep");
    ASSERT_TRUE(fs.CreateFolder(deep));
    // Each pass adds 201 characters, stopping once the path exceeds PATH_MAX + 100; every level
    // must still be creatable.
    while (deep.size() <= PATH_MAX + 100) {
        deep += "/" + std::string(200, 'x');
        ASSERT_TRUE(fs.CreateFolder(deep)) << deep.size();
    }
    // The destructor runs on scope exit, including an early return from a failed ASSERT, so the
    // deep tree is emptied either way.
    struct Remove {
        std::string folder;
        ~Remove() { FileSystem::Native().DeleteFolderContents(folder); }
    } remove{dir.Path("Deep")};
    ASSERT_EQ(::symlink("Deep", dir.Path("deep").c_str()), 0);
    // Swaps the "Deep" prefix for the link "deep", naming the same deepest folder through the
    // symlink.
    const std::string viaLink = dir.Path("deep") + deep.substr(dir.Path("Deep").size());

    const FolderId id = fs.IdOf(deep);
    EXPECT_TRUE(id.Known());
    EXPECT_EQ(fs.IdOf(viaLink), id);
    EXPECT_EQ(fs.IdOf(dir.Path("deep")), fs.IdOf(dir.Path("Deep")));
    EXPECT_NE(fs.IdOf(dir.Path("Deep")), id);
    EXPECT_FALSE(fs.IdOf(deep + "/missing").Known());
    // An empty path yields an unknown id rather than the current folder's.
    EXPECT_FALSE(fs.IdOf("").Known());
}

TEST(NativeFileSystem, SharedOpenReadsAndSeeksIn64Bits) {
    test::TempDir dir;
    test::WriteFile(dir.Path("f"), "0123456789");
    FileSystem& fs = FileSystem::Native();
    int error = 0;
    EXPECT_EQ(fs.OpenShared(dir.Path("missing"), error), nullptr);
    EXPECT_EQ(error, ENOENT);
    // A regular file used as a folder reports ENOTDIR, not ENOENT.
    EXPECT_EQ(fs.OpenShared(dir.Path("f/x"), error), nullptr);
    EXPECT_EQ(error, ENOTDIR);

    auto file = fs.OpenShared(dir.Path("f"), error);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Seek(0, SeekOrigin::End, error), 10);
    EXPECT_EQ(file->Seek(4, SeekOrigin::Begin, error), 4);
    char buffer[16];
    // Reading starts at offset 4 of 10 bytes, so only 6 come back although the buffer holds 16;
    // the next read at the end returns 0.
    EXPECT_EQ(file->Read(buffer, sizeof buffer, error), 6);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    EXPECT_EQ(file->Read(buffer, sizeof buffer, error), 0);
    // Far beyond 4 GB is a valid position for lseek.
    EXPECT_EQ(file->Seek(int64_t{5} << 32, SeekOrigin::Begin, error), int64_t{5} << 32);
    // A negative position fails with -1 and sets EINVAL.
    EXPECT_EQ(file->Seek(-1, SeekOrigin::Begin, error), -1);
    EXPECT_EQ(error, EINVAL);
}

TEST(ErrorTexts, AreTheRunTimeLibrarys) {
    EXPECT_EQ(ErrorNumberText(-1), "Unknown error");
    EXPECT_EQ(ErrorNumberText(ENOENT), "No such file or directory");
    EXPECT_EQ(FileSystem::Native().ErrorText(EACCES), "Permission denied");
}

TEST(JoinPath, UsesTheNativeSeparator) {
    EXPECT_EQ(JoinPath("/data", "10.1.2.3"), "/data/10.1.2.3");
}

TEST(WithoutTrailingSeparators, KeepsARoot) {
    const std::pair<const char*, const char*> cases[] = {
        {"/data/", "/data"}, {"/data///", "/data"}, {"data", "data"}, {"/", "/"},
        {"///", "/"},        {"", ""},              {"d/", "d"},      {"/data/x", "/data/x"},
    };
    // Trailing separators are trimmed down to a single one, so "/" and "///" both stay "/".
    for (const auto& [path, stripped] : cases) EXPECT_EQ(WithoutTrailingSeparators(path), stripped) << path;
}

TEST(JoinPath, PartsOfAPath) {
    struct Row {
        const char* folder;
        const char* path;
        const char* below;   // PathBelow(folder, path)
        const char* parent;  // ParentFolder(path)
    };
    // PathBelow returns the path unchanged unless it lies strictly below the folder at a
    // separator. "/database" only shares the text "/data", and "/data/" is the folder itself.
    // ParentFolder of a bare name is ".".
    const Row rows[] = {
        {"/data", "/data/Firewall/10.0.0.1", "Firewall/10.0.0.1", "/data/Firewall"},
        {"/data", "/database/10.0.0.1", "/database/10.0.0.1", "/database"},
        {"/data", "/data/", "/data/", "/data"},
        {"/data", "/data", "/data", "/"},
        {"", "/10.0.0.1", "/10.0.0.1", "/"},
        {"data", "data/10.0.0.1", "10.0.0.1", "data"},
        {"data", "summary.json", "summary.json", "."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.folder) + " | " + row.path);
        EXPECT_EQ(PathBelow(row.folder, row.path), row.below);
        EXPECT_EQ(ParentFolder(row.path), row.parent);
    }
}

TEST(NativeFileSystem, CreateFoldersMakesEveryMissingLevel) {
    test::TempDir dir;
    FileSystem& fs = FileSystem::Native();
    const std::string deep = dir.Path("a/b/c");
    int error = 0;
    EXPECT_TRUE(CreateFolders(fs, deep, error));
    EXPECT_TRUE(fs.IsDirectory(deep));
    // A folder that is there already is no error.
    EXPECT_TRUE(CreateFolders(fs, deep, error));
    // A file on the way: the errno of the level that could not be made.
    test::WriteFile(dir.Path("file"), "x");
    error = 0;
    // "file" exists as a regular file, so making "file/sub" fails with ENOTDIR.
    EXPECT_FALSE(CreateFolders(fs, dir.Path("file/sub/deeper"), error));
    EXPECT_EQ(error, ENOTDIR) << ErrorNumberText(error);
    // The final level itself is a file, so CreateFolders reports EEXIST.
    EXPECT_FALSE(CreateFolders(fs, dir.Path("file"), error));
    EXPECT_EQ(error, EEXIST) << ErrorNumberText(error);
}

}  // namespace
}  // namespace zarn
