// The Win32 file layer against the real system calls.
#include <gtest/gtest.h>
#include <windows.h>
#undef DeleteFile

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/fileerrors.h"
#include "platform/filesystem.h"
#include "platform/win32path.h"
#include "store/unzarchive.h"
#include "support/tempdir.h"
#include "tools/archivewriter.h"

namespace zarn {
namespace {

using test::TempDir;

// Reads a whole file through the layer under test; a failed open returns a marker text carrying
// the code, so a failed comparison shows why.
std::string Slurp(FileSystem& fs, const std::string& path) {
    int error = 0;
    auto file = fs.OpenShared(path, error);
    if (!file) return "<open error " + std::to_string(error) + ">";
    std::string bytes;
    char buffer[4096];
    for (;;) {
        // Stops at end of file (0) or on an error (negative), keeping the bytes read so far.
        int64_t n = file->Read(buffer, sizeof buffer, error);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

bool Append(FileSystem& fs, const std::string& path, const std::string& bytes) {
    int error = 0;
    std::unique_ptr<WritableFile> file = fs.OpenAppend(path, error);
    if (file == nullptr) return false;
    // Close runs only when Append returned 0; any nonzero result from either call gives false.
    return file->Append(bytes.data(), bytes.size()) == 0 && file->Close() == 0;
}

// Opens with raw Win32 access and sharing, past the layer, so that a test can hold or probe a file
// as another program would; ToSystemPath gives the wide path the call needs.
HANDLE OpenWide(const std::string& path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING) {
    return ::CreateFileW(ToSystemPath(path).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
}

TEST(Win32FileSystem, UnicodeNamesComeBackInOurOrderWithTheirAttributes) {
    TempDir t;
    FileSystem& fs = FileSystem::Native();
    // Non-ASCII names, and names whose order differs between plain bytes,
    // NTFS's and ours ('_' sorts after the upper-cased letters).
    const std::vector<std::string> files = {"b.dat", "A.dat", "a_.dat", "\xC3\xA9t\xC3\xA9.dat", "Z.dat"};
    // Each file holds its own name, so Slurp can show that a non-ASCII name opens the file it
    // names.
    for (const std::string& name : files) ASSERT_TRUE(Append(fs, JoinPath(t.path(), name), name));
    ASSERT_TRUE(fs.CreateFolder(JoinPath(t.path(), "Ger\xC3\xA4t \xE6\x97\xA5")));

    std::vector<FolderEntry> entries;
    ASSERT_TRUE(fs.ListFolder(t.path(), entries));
    std::vector<std::string> names;
    for (const FolderEntry& e : entries) {
        names.push_back(e.name);
        // Only the created folder (the name beginning "Ger") and the "." and ".." entries are
        // folders; the files written by Append must carry the archive attribute.
        bool folder = e.name == "." || e.name == ".." || e.name.rfind("Ger", 0) == 0;
        EXPECT_EQ(e.isFolder, folder) << e.name;
        EXPECT_EQ(e.isArchive, !folder) << e.name;
    }
    // "." and ".." come first, then the names compared upper-cased: "A.dat" precedes "a_.dat"
    // because '.' sorts before '_', and the name that starts with a multi-byte sequence comes
    // after "Z.dat".
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "A.dat", "a_.dat", "b.dat", "Ger\xC3\xA4t \xE6\x97\xA5",
                                               "Z.dat", "\xC3\xA9t\xC3\xA9.dat"}));
    EXPECT_EQ(Slurp(fs, JoinPath(t.path(), "\xC3\xA9t\xC3\xA9.dat")), "\xC3\xA9t\xC3\xA9.dat");
    EXPECT_TRUE(fs.IsDirectory(JoinPath(t.path(), "Ger\xC3\xA4t \xE6\x97\xA5")));
    EXPECT_FALSE(fs.IsDirectory(JoinPath(t.path(), "A.dat")));
    // A folder that does not exist makes ListFolder return false.
    EXPECT_FALSE(fs.ListFolder(JoinPath(t.path(), "missing"), entries));
}

TEST(Win32FileSystem, PathsBeyondTheOldLimitWork) {
    TempDir t;
    FileSystem& fs = FileSystem::Native();
    std::string folder = t.path();
    // Nesting 40-character folders until the path has at least 400 characters takes it well past
    // the 260-character MAX_PATH limit of classic Win32 calls.
    while (folder.size() < 400) {
        folder = JoinPath(folder, std::string(40, 'd'));
        ASSERT_TRUE(fs.CreateFolder(folder)) << folder.size();
    }
    std::string path = JoinPath(folder, "archive.dat");
    // The second append must continue after "one" rather than overwrite it.
    ASSERT_TRUE(Append(fs, path, "one"));
    ASSERT_TRUE(Append(fs, path, "two"));
    EXPECT_EQ(Slurp(fs, path), "onetwo");
    EXPECT_TRUE(fs.Exists(path));
    // Forward slashes and "." steps are the same file.
    std::string mixed = t.path() + "/./" + folder.substr(t.path().size() + 1) + "/archive.dat";
    // The same file named with forward slashes and a "." step must read the same.
    EXPECT_EQ(Slurp(fs, mixed), "onetwo");
    // Either spelling is one file; the folder above it is another.
    EXPECT_TRUE(fs.IdOf(path).Known());
    // IdOf identifies the file itself: two spellings give equal ids, and the folder above it gets
    // a different one.
    EXPECT_EQ(fs.IdOf(mixed), fs.IdOf(path));
    EXPECT_NE(fs.IdOf(folder), fs.IdOf(path));
    EXPECT_TRUE(fs.IdOf(folder).Known());
    EXPECT_TRUE(fs.DeleteFile(path));
    EXPECT_FALSE(fs.Exists(path));
    // Once the file is deleted its id is no longer Known.
    EXPECT_FALSE(fs.IdOf(path).Known());
    EXPECT_TRUE(fs.RemoveFolder(folder));
}

TEST(Win32FileSystem, OpenErrorsAreSystemCodesInTheirRetryClasses) {
    TempDir t;
    FileSystem& fs = FileSystem::Native();
    std::string present = JoinPath(t.path(), "present.dat");
    ASSERT_TRUE(Append(fs, present, "x"));

    struct Case {
        std::string path;
        int code;
        bool permanent;
    };
    const std::vector<Case> cases = {
        {JoinPath(t.path(), "missing.dat"), ERROR_FILE_NOT_FOUND, true},
        {JoinPath(JoinPath(t.path(), "nowhere"), "missing.dat"), ERROR_PATH_NOT_FOUND, true},
        {t.path(), ERROR_ACCESS_DENIED, true},  // a folder is no file
    };
    for (const Case& c : cases) {
        int error = 0;
        EXPECT_EQ(fs.OpenShared(c.path, error), nullptr) << c.path;
        EXPECT_EQ(error, c.code) << c.path;
        // Permanent errors are the ones an open does not retry; the sharing violation below is the
        // contrast.
        EXPECT_EQ(IsPermanentOpenError(error), c.permanent) << c.path;
        EXPECT_FALSE(fs.ErrorText(error).empty()) << c.code;
    }

    // Held without read sharing by another handle: waited for, not given up.
    HANDLE holder = OpenWide(present, GENERIC_READ, 0);
    // Share mode 0 allows no sharing at all, so the layer's own open fails as long as this handle
    // is open.
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    int error = 0;
    EXPECT_EQ(fs.OpenShared(present, error), nullptr);
    EXPECT_EQ(error, ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(IsPermanentOpenError(error));
    ::CloseHandle(holder);
    // Once the holder is closed the same open succeeds.
    EXPECT_NE(fs.OpenShared(present, error), nullptr);
}

TEST(Win32FileSystem, RetryClassesOfTheCodes) {
    struct Case {
        int code;
        bool lock;
        bool permanentOnOpen;
    };
    const std::vector<Case> cases = {
        {ERROR_FILE_NOT_FOUND, false, true},   {ERROR_PATH_NOT_FOUND, false, true},
        {ERROR_ACCESS_DENIED, true, true},     {ERROR_SHARING_VIOLATION, false, false},
        {ERROR_LOCK_VIOLATION, true, false},   {ERROR_LOCKED, true, false},
        {ERROR_FILENAME_EXCED_RANGE, false, true}, {ERROR_NOT_READY, false, false},
    };
    for (const Case& c : cases) {
        // The two classes overlap only in part: ERROR_ACCESS_DENIED is in both, while
        // ERROR_SHARING_VIOLATION and ERROR_NOT_READY are in neither, which keeps them retried on
        // open.
        EXPECT_EQ(IsLockError(c.code), c.lock) << c.code;
        EXPECT_EQ(IsPermanentOpenError(c.code), c.permanentOnOpen) << c.code;
    }
}

TEST(Win32FileSystem, ErrorTextsComeFromTheSystem) {
    FileSystem& fs = FileSystem::Native();
    std::string sharing = fs.ErrorText(ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(sharing.empty());
    EXPECT_NE(sharing, fs.ErrorText(ERROR_LOCK_VIOLATION));
    // A code the system has no message for gives an empty text.
    EXPECT_EQ(fs.ErrorText(0x2FFFFFFF), "");
    // ErrorNumberText covers errno values, separately from the system codes; -1 gets the generic
    // text.
    EXPECT_EQ(ErrorNumberText(-1), "Unknown error");
    EXPECT_FALSE(ErrorNumberText(ENOSPC).empty());
}

TEST(Win32FileSystem, ArchivesStayOpenToWritersAndDeleters) {
    TempDir t;
    FileSystem& fs = FileSystem::Native();
    std::string path = JoinPath(t.path(), "live.dat");
    ASSERT_TRUE(Append(fs, path, "0123456789"));
    int error = 0;
    auto file = fs.OpenShared(path, error);
    ASSERT_NE(file, nullptr);
    // A writer that shares everything must get in while the layer holds the file open.
    HANDLE writer = OpenWide(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE) << ::GetLastError();
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);

    // Seek returns the new position; the end of the 10-byte file is 10.
    EXPECT_EQ(file->Seek(0, SeekOrigin::End, error), 10);
    EXPECT_EQ(file->Seek(4, SeekOrigin::Begin, error), 4);
    char buffer[16] = {};
    // From position 4, a 16-byte read returns the 6 bytes that remain; the next read returns 0 at
    // end of file.
    EXPECT_EQ(file->Read(buffer, sizeof buffer, error), 6);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    EXPECT_EQ(file->Read(buffer, sizeof buffer, error), 0);
    // A negative position fails with -1 and leaves ERROR_NEGATIVE_SEEK in `error`.
    EXPECT_EQ(file->Seek(-1, SeekOrigin::Begin, error), -1);
    EXPECT_EQ(error, ERROR_NEGATIVE_SEEK);

    // Deleting while `file` is still open succeeds, so the layer's shared open admits deletion.
    EXPECT_TRUE(fs.DeleteFile(path)) << ::GetLastError();
}

TEST(Win32FileSystem, RunLogIsReadableButNotWritableByOthers) {
    TempDir t;
    FileSystem& fs = FileSystem::Native();
    std::string path = JoinPath(t.path(), "run.log");
    ASSERT_TRUE(Append(fs, path, "an earlier run's lines\n"));
    // The earlier content is gone by the end of the test, so OpenLog empties the file before
    // writing.
    std::unique_ptr<WritableFile> log = fs.OpenLog(path);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->Append("line\r\n", 6), 0);
    EXPECT_EQ(log->Flush(), 0);
    EXPECT_EQ(log->Sync(), 0);

    // Another reader that shares reading and writing gets in.
    HANDLE reader = OpenWide(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
    // A second writer is refused with a sharing violation, so the log handle does not share
    // writing.
    HANDLE writer = OpenWide(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
    EXPECT_EQ(log->Close(), 0);
    // Emptied first, and binary: no line end translated.
    EXPECT_EQ(test::ReadFile(path), "line\r\n");
}

TEST(Win32FileSystem, AppendStreamsAppendAndRefuseWhatIsNoFile) {
    TempDir t;
    FileSystem& fs = FileSystem::Native();
    std::string path = JoinPath(t.path(), "out.log");
    ASSERT_TRUE(Append(fs, path, "a\n"));
    int error = 0;
    std::unique_ptr<WritableFile> file = fs.OpenAppend(path, error);
    ASSERT_NE(file, nullptr);
    // Size reports the 2 existing bytes: the append handle sees the earlier content.
    EXPECT_EQ(file->Size(), 2u);
    EXPECT_EQ(file->Append("bc\n", 3), 0);
    // Truncating "a\nbc\n" to 3 bytes keeps "a\nb"; the next append lands at that new end, which
    // gives "a\nb\n" and a size of 4.
    EXPECT_EQ(file->Truncate(3), 0);  // appends go on at the new end
    EXPECT_EQ(file->Append("\n", 1), 0);
    EXPECT_EQ(file->Size(), 4u);
    EXPECT_EQ(file->Close(), 0);
    EXPECT_EQ(test::ReadFile(path), "a\nb\n");

    ASSERT_TRUE(fs.CreateFolder(JoinPath(t.path(), "folder")));
    EXPECT_EQ(fs.OpenAppend(JoinPath(t.path(), "folder"), error), nullptr);
    // OpenAppend reports errno values (EACCES, ENOENT), not the Win32 codes that OpenShared
    // reports.
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(fs.OpenAppend(JoinPath(JoinPath(t.path(), "nowhere"), "x.log"), error), nullptr);
    EXPECT_EQ(error, ENOENT);
    // OpenLog reports failure only by returning null.
    EXPECT_EQ(fs.OpenLog(JoinPath(t.path(), "folder")), nullptr);
}

// Lets the holder of a file go at the reader's first wait, so that the retry
// is seen without depending on how long anything takes.
class ReleaseOnFirstWait : public DelegatingFileSystem {
public:
    // Owns `holder`, closing it at the first Sleep and never again.
    explicit ReleaseOnFirstWait(HANDLE holder) : holder_(holder) {}
    // The archive layer sleeps between open retries; closing the holder here makes the next
    // attempt succeed without relying on timing.
    void Sleep(int) override {
        ++waits;
        if (holder_ != INVALID_HANDLE_VALUE) ::CloseHandle(holder_);
        holder_ = INVALID_HANDLE_VALUE;
    }
    // Counts every Sleep, so the test can require exactly one retry.
    int waits = 0;

private:
    HANDLE holder_;
};

TEST(Win32FileSystem, ArchiveHeldWithoutSharingIsOpenedOnceReleased) {
    TempDir t;
    std::string path = JoinPath(t.path(), "held.dat");
    sample::ArchiveWriter writer;
    writer.AddMember("nugget1.nug", std::string(100, 'x'), sample::Compression::Deflated);
    test::WriteFile(path, writer.Build());
    // The holder shares nothing, so the first open inside unzOpen2 fails with a sharing violation.
    ReleaseOnFirstWait fs(OpenWide(path, GENERIC_READ, 0));
    std::string messages;
    unzArchiveLog log;
    // Collects notes one per line, as AddNote does in the inflate tests.
    log.note = [](void* context, const char* text) { static_cast<std::string*>(context)->append(text).append("\n"); };
    log.context = &messages;
    unzArchive* archive = unzOpen2(path.c_str(), fs, log);
    ASSERT_NE(archive, nullptr);
    unzCloseArchive(archive);
    // Exactly one wait: the first attempt failed, the wait released the file, and the second
    // attempt opened it.
    EXPECT_EQ(fs.waits, 1);
    // The note names the call, the path and the system code 32 of ERROR_SHARING_VIOLATION,
    // followed by the system's text.
    EXPECT_NE(messages.find("Error unzOpen CreateFile [" + path + "]:32 "), std::string::npos) << messages;
    // The system's text ends in a line break; the note does not.
    EXPECT_EQ(messages.find('\r'), std::string::npos) << messages;
}

}  // namespace
}  // namespace zarn
