// The file-system layer: every file and folder operation the exporter uses,
// behind one interface so that tests can plug in files that are locked,
// short, failing or disappearing, and another platform can slot in its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace zarn {

// The native folder separator; every path of the system is built with it.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

struct FolderEntry {
    std::string name;
    bool isFolder = false;   // a directory, as stat sees it (links followed)
    bool isArchive = false;  // a regular file; other kinds carry neither flag
    bool isLink = false;     // a symbolic link (the flags above describe its target)
};

enum class SeekOrigin { Begin, Current, End };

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
    virtual bool DeleteFile(const std::string& path) = 0;
    // Removes an empty folder.
    virtual bool RemoveFolder(const std::string& path) = 0;
    // Creates one folder level; its parent must exist.
    virtual bool CreateFolder(const std::string& path) = 0;

    // Shared open of an existing file for reading; null with `error` set.
    virtual std::unique_ptr<ReadableFile> OpenShared(const std::string& path, int& error) = 0;
    // The system's text for an error number of OpenShared or Read.
    virtual std::string ErrorText(int error) = 0;

    // A new or emptied file for the run log, binary, marked as in use.
    virtual FILE* OpenLog(const std::string& path) = 0;
    // Commits what has been flushed to `file` to the disk.
    virtual void SyncLog(FILE* file) = 0;
    // A file opened with mode "ab+"; null with `error` set to an errno value.
    virtual FILE* OpenAppend(const std::string& path, int& error) = 0;

    // The waits of the retry loops, so that tests need not sleep.
    virtual void Sleep(int milliseconds) = 0;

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
    bool DeleteFile(const std::string& path) override { return inner_.DeleteFile(path); }
    bool RemoveFolder(const std::string& path) override { return inner_.RemoveFolder(path); }
    bool CreateFolder(const std::string& path) override { return inner_.CreateFolder(path); }
    std::unique_ptr<ReadableFile> OpenShared(const std::string& path, int& error) override {
        return inner_.OpenShared(path, error);
    }
    std::string ErrorText(int error) override { return inner_.ErrorText(error); }
    FILE* OpenLog(const std::string& path) override { return inner_.OpenLog(path); }
    void SyncLog(FILE* file) override { inner_.SyncLog(file); }
    FILE* OpenAppend(const std::string& path, int& error) override { return inner_.OpenAppend(path, error); }
    void Sleep(int milliseconds) override { inner_.Sleep(milliseconds); }

protected:
    FileSystem& inner_;
};

// The order in which folder entries are delivered: byte by byte, ASCII
// letters compared as upper case.
bool FolderNameLess(const std::string& a, const std::string& b);

// The text of a run-time error number; "Unknown error" for -1.
std::string ErrorNumberText(int error);

// Joins a folder and a name with the native separator.
std::string JoinPath(const std::string& folder, const std::string& name);

}  // namespace zarn
