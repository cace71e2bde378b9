// A file system for tests that passes every call on to another one (the
// native file system or a FakeFileSystem) and looks each call up in a table
// of rules first: a rule picks calls by operation and path, and makes them
// fail, or runs a hook before or after them. Tests use it to fail an open,
// fill a disk, end a file early, or to abort, pause, hold or count a run at
// a chosen call. Thread-safe; hooks run without any lock held, so a hook may
// wait for the test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/filesystem.h"
#include "support/fakefilesystem.h"

namespace zarn::test {

// The calls a rule can pick: those of FileSystem, and those of the files
// opened through it.
enum class FsCall {
    ListFolder,
    IsDirectory,
    Exists,
    IsLink,
    IdOf,
    DeleteFile,
    RemoveFolder,
    CreateFolder,
    DeleteFolderContents,
    OpenShared,
    ErrorText,
    OpenLog,
    SyncLog,           // WritableFile::Sync of a file from OpenLog
    OpenAppend,
    DirectDescriptor,  // WritableFile::DirectDescriptor of a file from OpenAppend
    WriteAt,
    Sleep,
    SyncFile,  // WritableFile::Sync of a file from OpenAppend
    SyncClosedFiles,
    RegularFileSize,
    TruncateFile,
    LockFolder,
    Read,   // of a file from OpenShared; its path is the one it was opened at
    Seek,   // of a file from OpenShared
    Write,  // bytes reaching a file from OpenAppend
};
inline constexpr int kFsCallCount = static_cast<int>(FsCall::Write) + 1;

// Which paths a rule applies to.
class PathMatch {
public:
    // Every path (and calls without one).
    PathMatch() = default;
    static PathMatch Is(std::string path) { return PathMatch(Kind::Is, std::move(path)); }
    static PathMatch Has(std::string part) { return PathMatch(Kind::Has, std::move(part)); }
    static PathMatch EndsWith(std::string end) { return PathMatch(Kind::EndsWith, std::move(end)); }

    bool Matches(const std::string& path) const;

private:
    enum class Kind { Any, Is, Has, EndsWith };
    PathMatch(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_ = Kind::Any;
    std::string text_;
};

// A rule's error that makes a Read find the end of the file instead of failing.
inline constexpr int kEndOfFile = -1;
inline constexpr int kOnce = 1;

// One call as the hooks see it.
struct CallInfo {
    FsCall call = FsCall::ListFolder;
    // The path the call names: for the calls on a file (Read, Seek, Write,
    // SyncLog, SyncFile, DirectDescriptor) the file's, for SyncClosedFiles
    // the first one; empty for WriteAt and Sleep.
    std::string path = {};
    // SyncLog, SyncFile, DirectDescriptor, Write; after OpenLog and OpenAppend: the new file
    WritableFile* file = nullptr;
    int64_t offset = 0;      // Read, Write: where the bytes start; WriteAt: its offset; Seek: the distance
    size_t size = 0;         // Read, Write, WriteAt: how many bytes; Sleep: the milliseconds
    const void* data = nullptr;  // Write, WriteAt: the bytes
    // For the `after` hooks, the result they may change.
    std::vector<FolderEntry>* entries = nullptr;  // ListFolder
    std::string* text = nullptr;                  // ErrorText
};

// One line of the table. A call is picked when its operation and path match,
// `when` holds for it and, where `fromOffset` is set, its bytes reach that
// offset; of the picked calls, the first `times` are acted on.
struct CallRule {
    FsCall call = FsCall::ListFolder;
    PathMatch path = {};
    // Asked about each call that matches otherwise, under the table's lock:
    // it must not call the file system. Null: every call.
    std::function<bool(const CallInfo&)> when = nullptr;
    // The picked call fails with this errno value without reaching the file
    // system below (0: it goes through). Read takes kEndOfFile as well, and
    // then finds the end of the file. A call that returns no error (SyncLog,
    // Sleep, ErrorText) is left out instead; DirectDescriptor returns -1.
    int error = 0;
    // The picked call is left out, its result that of a failure (for the
    // calls that report no error: not made at all).
    bool skip = false;
    int times = kAlways;  // kOnce, any count, or kAlways
    // Read, Write and WriteAt: the bad spot, or the end of the disk's room
    // (-1: none). Only calls whose bytes reach it are picked. A read that
    // starts before it stops there and is not picked; a write that starts
    // before it writes the bytes up to it, then fails.
    int64_t fromOffset = -1;
    // Runs before each picked call, whether it then fails or not.
    std::function<void(const CallInfo&)> before = nullptr;
    // Runs after each picked call that went through and succeeded.
    std::function<void(CallInfo&)> after = nullptr;
};

// The files it opens look the table up on every call: close them before it
// goes.
class ScriptedFileSystem : public DelegatingFileSystem {
public:
    explicit ScriptedFileSystem(FileSystem& inner = FileSystem::Native(), std::vector<CallRule> rules = {});
    ~ScriptedFileSystem() override;

    void Add(CallRule rule);
    // How many calls of `call` were made through this file system.
    int Calls(FsCall call) const;
    // How many calls the rule at `index` (in the order added) has picked.
    int Picked(size_t index) const;

    bool ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) override;
    bool IsDirectory(const std::string& path) override;
    bool Exists(const std::string& path) override;
    bool IsLink(const std::string& path) override;
    FolderId IdOf(const std::string& path) override;
    bool DeleteFile(const std::string& path) override;
    bool RemoveFolder(const std::string& path) override;
    bool CreateFolder(const std::string& path) override;
    int32_t DeleteFolderContents(const std::string& folder) override;
    std::unique_ptr<ReadableFile> OpenShared(const std::string& path, int& error) override;
    std::string ErrorText(int error) override;
    std::unique_ptr<WritableFile> OpenLog(const std::string& path) override;
    std::unique_ptr<WritableFile> OpenAppend(const std::string& path, int& error) override;
    bool WriteAt(int fd, const void* data, size_t size, uint64_t offset, int& error) override;
    void Sleep(int milliseconds) override;
    bool SyncClosedFiles(const std::vector<std::string>& paths, int& error) override;
    bool RegularFileSize(const std::string& path, uint64_t& size, int& error) override;
    bool TruncateFile(const std::string& path, uint64_t size, int& error) override;
    std::unique_ptr<HeldLock> LockFolder(const std::string& path, int& error, int64_t& holder) override;

    // What the table decided for one call. Used by the files
    // opened through this file system as well.
    struct Decision {
        bool fail = false;
        int error = 0;
        int64_t cutAt = -1;  // Read, Write, WriteAt: the call's bytes end here
        std::vector<std::function<void(CallInfo&)>> after;
        void RunAfter(CallInfo& info) const {
            for (const auto& hook : after) hook(info);
        }
    };
    Decision Decide(CallInfo& info);
    // Whether a rule for `call` could pick a call on `path`.
    bool HasRuleFor(FsCall call, const std::string& path) const;

private:
    struct Entry {
        CallRule rule;
        int picked = 0;
    };

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    int calls_[kFsCallCount] = {};
};

}  // namespace zarn::test
