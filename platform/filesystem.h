// The file-system layer: every file and folder operation the exporter uses,
// behind one interface so that tests can plug in files that are locked,
// short, failing or disappearing, and another platform can slot in its own.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/writablefile.h"

namespace zarn {

// The native folder separator; every path of the system is built with it.
// Paths given to the system may also separate names with the other ones the
// platform takes: '/' as well as '\\' on Windows.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline constexpr bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }
#else
inline constexpr char kPathSeparator = '/';
inline constexpr bool IsPathSeparator(char c) { return c == '/'; }
#endif

// A folder's identity on its system (device and inode), whatever path leads
// to it; {0, 0} where the file system cannot tell.
struct FolderId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool Known() const { return device != 0 || inode != 0; }
    bool operator<(const FolderId& other) const {
        return device != other.device ? device < other.device : inode < other.inode;
    }
    bool operator==(const FolderId& other) const { return device == other.device && inode == other.inode; }
};

struct FolderEntry {
    std::string name;
    bool isFolder = false;   // a directory, as stat sees it (links followed)
    bool isArchive = false;  // a regular file; other kinds carry neither flag
    bool isLink = false;     // a symbolic link (the flags above describe its target)
    FolderId id;             // of the target, links followed; "." is the listed folder itself
};

enum class SeekOrigin { Begin, Current, End };

// A lock this process holds until it is destroyed or the process ends, by
// whatever means: the system releases it then, so no stale lock outlives a
// killed run.
class HeldLock {
public:
    virtual ~HeldLock() = default;
};

// A file opened for reading while other processes may read and write it.
class ReadableFile {
public:
    virtual ~ReadableFile() = default;
    // Reads up to `size` bytes at the current position: the count, 0 at the
    // end of the file, or -1 with `error` set to an errno value. A failed read
    // leaves the position unchanged.
    virtual int64_t Read(void* buffer, size_t size, int& error) = 0;
    // Moves the position; returns the new 64-bit position, or -1 with `error`.
    virtual int64_t Seek(int64_t distance, SeekOrigin origin, int& error) = 0;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Folder search: every entry of `folder`, "." and ".." included, in name
    // order (bytes compared with ASCII letters folded to upper case). False
    // when the folder cannot be searched.
    virtual bool ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) = 0;
    virtual bool IsDirectory(const std::string& path) = 0;
    virtual bool Exists(const std::string& path) = 0;
    // Whether the name itself is a symbolic link (not followed).
    virtual bool IsLink(const std::string& path) = 0;
    // The identity of what `path` names, links followed; unknown ({0, 0})
    // when it does not exist or the file system cannot tell.
    virtual FolderId IdOf(const std::string& path) {
        (void)path;
        return FolderId{};
    }
    virtual bool DeleteFile(const std::string& path) = 0;
    // Removes an empty folder.
    virtual bool RemoveFolder(const std::string& path) = 0;
    // Creates one folder level; its parent must exist. False with errno set.
    virtual bool CreateFolder(const std::string& path) = 0;
    // Deletes everything below `folder` without following any link, the
    // folder itself included: a link at `folder` is refused. Returns the
    // number of files (links included) deleted. The portable version here
    // goes by path; a native one holds the folders open while it deletes.
    virtual int32_t DeleteFolderContents(const std::string& folder);

    // Shared open of an existing regular file for reading, never blocking on a
    // FIFO or device (refused with ENXIO); null with `error` set.
    virtual std::unique_ptr<ReadableFile> OpenShared(const std::string& path, int& error) = 0;
    // The system's text for an error number of OpenShared or Read.
    virtual std::string ErrorText(int error) = 0;

    // A new file for the run log, marked as in use; null when the name is
    // taken (by anything, a link included) or cannot be created.
    virtual std::unique_ptr<WritableFile> OpenLog(const std::string& path) = 0;
    // A file to append to, created when missing; null with `error` set to an
    // errno value. Neither the name nor the folder it lies in is followed
    // when it is a link (ELOOP), and only a regular file is used (ENXIO,
    // EISDIR).
    virtual std::unique_ptr<WritableFile> OpenAppend(const std::string& path, int& error) = 0;

    // A file created at `path`, or emptied where a regular file is there
    // already, written from its start and open to WriteAt; null with `error`
    // set. A link at the name is not followed (ELOOP) and only a regular file
    // is used (ENXIO, EISDIR).
    virtual std::unique_ptr<WritableFile> CreateOrEmpty(const std::string& path, int& error) {
        (void)path;
        error = ENOSYS;
        return nullptr;
    }

    // Writes all `size` bytes at `offset` to the descriptor of a file from
    // OpenAppend (see WritableFile::Descriptor); false with `error` set,
    // some bytes perhaps written.
    virtual bool WriteAt(int fd, const void* data, size_t size, uint64_t offset, int& error) {
        (void)fd, (void)data, (void)size, (void)offset;
        error = ENOSYS;
        return false;
    }

    // The waits of the retry loops, so that tests need not sleep.
    virtual void Sleep(int milliseconds) = 0;

    // For the state of incremental runs. A file system without them (the
    // test and fuzz fakes) cannot hold one.
    // Makes the closed files at `paths` durable, as WritableFile::Sync an open one:
    // false with `error` set when their data could not be written.
    virtual bool SyncClosedFiles(const std::vector<std::string>& paths, int& error) {
        (void)paths, (void)error;
        return true;
    }
    // The size of the regular file at `path` (a link at the name is not
    // followed and, like any other kind of file, fails with EINVAL).
    virtual bool RegularFileSize(const std::string& path, uint64_t& size, int& error) {
        (void)path, (void)size;
        error = ENOSYS;
        return false;
    }
    // Cuts the regular file at `path` (not following a link) to `size` bytes
    // and makes that durable.
    virtual bool TruncateFile(const std::string& path, uint64_t size, int& error) {
        (void)path, (void)size;
        error = ENOSYS;
        return false;
    }

    // Takes the exclusive lock of the folder at `path` (never through a link
    // at its name), creating nothing where the system can lock a folder
    // itself. Null with `error` set when it cannot be taken: EBUSY when
    // another process holds it, `holder` then that process's id (0 when
    // unknown). A file system without other processes (the test fakes)
    // always grants it.
    virtual std::unique_ptr<HeldLock> LockFolder(const std::string& path, int& error, int64_t& holder) {
        (void)path, (void)error, (void)holder;
        return std::make_unique<HeldLock>();
    }

    // The operating system's own file system.
    static FileSystem& Native();
};

// Forwards every operation to another file system; a wrapper that changes a
// few operations (to put in faults, or to watch the calls) overrides only those.
class DelegatingFileSystem : public FileSystem {
public:
    explicit DelegatingFileSystem(FileSystem& inner = FileSystem::Native()) : inner_(inner) {}

    bool ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) override {
        return inner_.ListFolder(folder, entries);
    }
    bool IsDirectory(const std::string& path) override { return inner_.IsDirectory(path); }
    bool Exists(const std::string& path) override { return inner_.Exists(path); }
    bool IsLink(const std::string& path) override { return inner_.IsLink(path); }
    FolderId IdOf(const std::string& path) override { return inner_.IdOf(path); }
    bool DeleteFile(const std::string& path) override { return inner_.DeleteFile(path); }
    bool RemoveFolder(const std::string& path) override { return inner_.RemoveFolder(path); }
    bool CreateFolder(const std::string& path) override { return inner_.CreateFolder(path); }
    int32_t DeleteFolderContents(const std::string& folder) override { return inner_.DeleteFolderContents(folder); }
    std::unique_ptr<ReadableFile> OpenShared(const std::string& path, int& error) override {
        return inner_.OpenShared(path, error);
    }
    std::string ErrorText(int error) override { return inner_.ErrorText(error); }
    std::unique_ptr<WritableFile> OpenLog(const std::string& path) override { return inner_.OpenLog(path); }
    std::unique_ptr<WritableFile> OpenAppend(const std::string& path, int& error) override {
        return inner_.OpenAppend(path, error);
    }
    std::unique_ptr<WritableFile> CreateOrEmpty(const std::string& path, int& error) override {
        return inner_.CreateOrEmpty(path, error);
    }
    bool WriteAt(int fd, const void* data, size_t size, uint64_t offset, int& error) override {
        return inner_.WriteAt(fd, data, size, offset, error);
    }
    void Sleep(int milliseconds) override { inner_.Sleep(milliseconds); }
    bool SyncClosedFiles(const std::vector<std::string>& paths, int& error) override {
        return inner_.SyncClosedFiles(paths, error);
    }
    bool RegularFileSize(const std::string& path, uint64_t& size, int& error) override {
        return inner_.RegularFileSize(path, size, error);
    }
    bool TruncateFile(const std::string& path, uint64_t size, int& error) override {
        return inner_.TruncateFile(path, size, error);
    }
    std::unique_ptr<HeldLock> LockFolder(const std::string& path, int& error, int64_t& holder) override {
        return inner_.LockFolder(path, error, holder);
    }

protected:
    FileSystem& inner_;
};

// The order in which folder entries are delivered: byte by byte, ASCII
// letters compared as upper case.
bool FolderNameLess(const std::string& a, const std::string& b);

// Creates the folder `path` with every missing folder above it; true when it
// is a folder then, else false with `error` set to an errno value.
bool CreateFolders(FileSystem& fileSystem, const std::string& path, int& error);

// The folder that holds `path`: "." for a bare name, the root for a name
// right below it.
std::string ParentFolder(const std::string& path);

// The text of a run-time error number; "Unknown error" for -1.
std::string ErrorNumberText(int error);

// Joins a folder and a name with the native separator.
std::string JoinPath(const std::string& folder, const std::string& name);

// `path` without its trailing separators; a path of separators only keeps its
// first ("/" stays "/").
std::string WithoutTrailingSeparators(std::string path);

// Where the last separator of `path` is; std::string::npos when it has none.
size_t LastSeparatorAt(const std::string& path);

// The part of `path` after its last separator; the whole path when it has none.
std::string LastPathComponent(const std::string& path);

// `path` relative to `folder` when it lies below it; else `path` itself.
std::string PathBelow(const std::string& folder, const std::string& path);

// The process's current folder as an absolute path; empty when it cannot be read.
std::string CurrentFolder();

}  // namespace zarn
