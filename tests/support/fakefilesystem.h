// An in-memory file system for tests: files and folders by path, per-file
// faults (failing opens, locked ranges, short reads, bad spots, failing
// seeks), and waits that are counted instead of slept. Thread-safe.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/filesystem.h"

namespace zarn::test {

// A fault count that never runs out.
inline constexpr int kAlways = -1;

struct FileFaults {
    // Opens of the file (shared, log and append) fail with `openError`, the
    // first `openFailures` times (kAlways: every time).
    int openError = EBUSY;
    int openFailures = 0;

    // A read that touches bytes [lockedFrom, lockedTo) fails with `lockError`;
    // the lock clears after `lockFailures` such failures (kAlways: never).
    int64_t lockedFrom = 0;
    int64_t lockedTo = 0;
    int lockError = EAGAIN;
    int lockFailures = kAlways;

    // Each read delivers at most this many bytes (0: as many as asked).
    size_t readChunk = 0;

    // A bad spot at this offset (-1: none): a read starting before it stops
    // there, a read starting at or after it fails with `readError`.
    int64_t readFailsFrom = -1;
    int readError = EIO;

    // Seeks from `seekFailOrigin` (any origin when unset) fail with
    // `seekError`, the first `seekFailures` times (kAlways: every time).
    int seekError = EINVAL;
    int seekFailures = 0;
    std::optional<SeekOrigin> seekFailOrigin;
};

class FakeFileSystem final : public FileSystem {
public:
    FakeFileSystem();
    ~FakeFileSystem() override;

    // Adds or replaces a file; missing parent folders are created. Paths use
    // '/'; "" and "/" are roots that always exist.
    void AddFile(const std::string& path, std::string bytes, const FileFaults& faults = {});
    // Adds a folder and its missing parents.
    void AddFolder(const std::string& path);
    // Appends to an existing file; handles already open see the new bytes.
    void AppendToFile(const std::string& path, std::string_view bytes);
    void SetFaults(const std::string& path, const FileFaults& faults);
    // A folder that exists but cannot be searched.
    void SetUnsearchable(const std::string& path, bool unsearchable = true);

    // A file's bytes (for streams: what has been flushed); empty when missing.
    std::string Contents(const std::string& path) const;
    // How often a file was asked to open (shared, log or append).
    int OpenAttempts(const std::string& path) const;
    int SleepCount() const;
    int64_t SleptMilliseconds() const;

    bool ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) override;
    bool IsDirectory(const std::string& path) override;
    bool Exists(const std::string& path) override;
    bool IsLink(const std::string&) override { return false; }  // the fake has no links
    bool DeleteFile(const std::string& path) override;
    bool RemoveFolder(const std::string& path) override;
    bool CreateFolder(const std::string& path) override;
    std::unique_ptr<ReadableFile> OpenShared(const std::string& path, int& error) override;
    std::string ErrorText(int error) override;
    std::unique_ptr<WritableFile> OpenLog(const std::string& path) override;
    std::unique_ptr<WritableFile> OpenAppend(const std::string& path, int& error) override;
    void Sleep(int milliseconds) override;

    // The state of one file, shared with its open handles and streams.
    struct FileData {
        std::string bytes;
        FileFaults faults;
        int openAttempts = 0;
        int openFailuresSeen = 0;
        int lockFailuresSeen = 0;
        int seekFailuresSeen = 0;
    };

private:
    struct Node {
        bool isFolder = false;
        bool unsearchable = false;
        std::shared_ptr<FileData> file;
    };

    // Looks a path up for an open: the file's data, or null with `error` set.
    std::shared_ptr<FileData> FindForOpen(const std::string& path, bool create, bool truncate, int& error);
    void AddFolderLocked(const std::string& path);
    bool HasChildren(const std::string& folder) const;
    std::unique_ptr<WritableFile> OpenWritable(const std::string& path, bool append, int& error);

    mutable std::mutex mutex_;
    std::map<std::string, Node> nodes_;
    int sleepCount_ = 0;
    int64_t sleptMilliseconds_ = 0;

    friend class FakeFile;
    friend class FakeWritableFile;
};

}  // namespace zarn::test
