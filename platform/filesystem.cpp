#include "platform/filesystem.h"
#include "platform/clock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zarn {

namespace {

// The process holding a flock on the file or folder `st` describes, as the
// kernel lists it; 0 when it does not say.
int64_t LockHolder(const struct stat& st) {
    FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return 0;
    char line[256];
    int64_t holder = 0;
    while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
        long long pid = 0;
        unsigned devMajor = 0, devMinor = 0;
        unsigned long long inode = 0;
        char kind[16] = {};
        // "1: FLOCK  ADVISORY  WRITE 2217 fd:00:1442 0 EOF"
        if (std::sscanf(line, "%*d: %15s %*s %*s %lld %x:%x:%llu", kind, &pid, &devMajor, &devMinor, &inode) == 5 &&
            std::strcmp(kind, "FLOCK") == 0 && inode == st.st_ino && devMajor == major(st.st_dev) &&
            devMinor == minor(st.st_dev))
            holder = pid;
    }
    std::fclose(locks);
    return holder;
}

class FileLock final : public HeldLock {
public:
    explicit FileLock(int fd) : fd_(fd) {}
    ~FileLock() override { ::close(fd_); }

private:
    int fd_;
};

class NativeFile final : public ReadableFile {
public:
    explicit NativeFile(int fd) : fd_(fd) {}
    ~NativeFile() override { ::close(fd_); }

    int64_t Read(void* buffer, size_t size, int& error) override {
        for (;;) {
            ssize_t n = ::read(fd_, buffer, size);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            error = errno;
            return -1;
        }
    }

    int64_t Seek(int64_t distance, SeekOrigin origin, int& error) override {
        int whence = origin == SeekOrigin::Begin ? SEEK_SET
                     : origin == SeekOrigin::Current ? SEEK_CUR
                                                     : SEEK_END;
        off_t position = ::lseek(fd_, static_cast<off_t>(distance), whence);
        if (position < 0) {
            error = errno;
            return -1;
        }
        return position;
    }

private:
    int fd_;
};

// A path as a folder descriptor and a last name in it, so that every
// operation below works on paths longer than PATH_MAX: those are opened one
// folder at a time (links followed, as the kernel would).
class AtPath {
public:
    explicit AtPath(const std::string& path) {
        if (path.size() < PATH_MAX) {
            leaf_ = path;
            return;
        }
        size_t slash = path.rfind('/');
        leaf_ = path.substr(slash + 1);
        if (leaf_.empty()) leaf_ = ".";
        dir_ = ::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        size_t begin = 0;
        while (dir_ >= 0 && begin < slash) {
            size_t next = path.find('/', begin);
            if (next == std::string::npos || next > slash) next = slash;
            if (next > begin) {
                std::string part = path.substr(begin, next - begin);
                int fd = ::openat(dir_, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                ::close(dir_);
                dir_ = fd;
            }
            begin = next + 1;
        }
        if (dir_ < 0) error_ = errno;
    }
    ~AtPath() {
        if (dir_ >= 0) ::close(dir_);
    }
    AtPath(const AtPath&) = delete;
    AtPath& operator=(const AtPath&) = delete;

    // False, with errno set, when a folder on the way could not be opened.
    bool Ok() const {
        if (dir_ == -1) errno = error_;
        return dir_ != -1;
    }
    int dir() const { return dir_; }
    const char* name() const { return leaf_.c_str(); }

private:
    int dir_ = AT_FDCWD;
    int error_ = 0;
    std::string leaf_;  // the whole path while it is short enough
};

// Opens a regular file below `dir` without blocking on a FIFO or device:
// anything else is closed again and refused with an errno value.
int OpenRegularAt(int dir, const char* name, int flags, int& error) {
    int fd = ::openat(dir, name, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        ::close(fd);
        return -1;
    }
    // Reads and writes of the file itself keep their usual blocking meaning.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Deletes everything below the open folder `fd` (and closes it), holding each
// folder open so that no link swapped in can redirect a deletion.
int32_t DeleteBelow(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return 0;
    }
    std::vector<std::string> names;
    while (struct dirent* d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
    }
    int32_t count = 0;
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) count += DeleteBelow(sub);
            ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        } else if (::unlinkat(fd, name.c_str(), 0) == 0) {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

class NativeFileSystem final : public FileSystem {
public:
    bool ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) override {
        entries.clear();
        AtPath at(folder);
        if (!at.Ok()) return false;
        int fd = ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            return false;
        }
        errno = 0;
        while (struct dirent* d = ::readdir(dir)) {
            FolderEntry entry;
            entry.name = d->d_name;
            entry.isLink = d->d_type == DT_LNK;
            if (d->d_type == DT_UNKNOWN) {
                struct stat lst {};
                entry.isLink = ::fstatat(fd, d->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
            }
            struct stat st {};
            if (::fstatat(fd, d->d_name, &st, 0) == 0) {
                entry.isFolder = S_ISDIR(st.st_mode);
                entry.isArchive = S_ISREG(st.st_mode);
                entry.id = FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
            }
            entries.push_back(std::move(entry));
            errno = 0;
        }
        // A folder whose listing breaks off (a read error) cannot be searched.
        bool complete = errno == 0;
        ::closedir(dir);
        if (!complete) {
            entries.clear();
            return false;
        }
        std::sort(entries.begin(), entries.end(),
                  [](const FolderEntry& a, const FolderEntry& b) { return FolderNameLess(a.name, b.name); });
        return true;
    }

    bool IsDirectory(const std::string& path) override {
        AtPath at(path);
        struct stat st {};
        return at.Ok() && ::fstatat(at.dir(), at.name(), &st, 0) == 0 && S_ISDIR(st.st_mode);
    }

    bool Exists(const std::string& path) override {
        AtPath at(path);
        struct stat st {};
        return at.Ok() && ::fstatat(at.dir(), at.name(), &st, 0) == 0;
    }

    FolderId IdOf(const std::string& path) override {
        if (path.empty()) return FolderId{};
        AtPath at(path);
        struct stat st {};
        if (!at.Ok() || ::fstatat(at.dir(), at.name(), &st, 0) != 0) return FolderId{};
        return FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    }

    bool IsLink(const std::string& path) override {
        AtPath at(path);
        struct stat st {};
        return at.Ok() && ::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    }

    bool DeleteFile(const std::string& path) override {
        AtPath at(path);
        return at.Ok() && ::unlinkat(at.dir(), at.name(), 0) == 0;
    }
    bool RemoveFolder(const std::string& path) override {
        AtPath at(path);
        return at.Ok() && ::unlinkat(at.dir(), at.name(), AT_REMOVEDIR) == 0;
    }
    bool CreateFolder(const std::string& path) override {
        AtPath at(path);
        return at.Ok() && ::mkdirat(at.dir(), at.name(), 0777) == 0;
    }

    int32_t DeleteFolderContents(const std::string& folder) override {
        // A trailing separator would make the kernel follow a link at the name.
        AtPath at(WithoutTrailingSeparators(folder));
        if (!at.Ok()) return 0;
        int fd = ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        return fd < 0 ? 0 : DeleteBelow(fd);
    }

    std::unique_ptr<ReadableFile> OpenShared(const std::string& path, int& error) override {
        AtPath at(path);
        if (!at.Ok()) {
            error = errno;
            return nullptr;
        }
        int fd = OpenRegularAt(at.dir(), at.name(), O_RDONLY, error);
        if (fd < 0) return nullptr;
        return std::make_unique<NativeFile>(fd);
    }

    std::string ErrorText(int error) override {
        char buffer[1024];
        // The GNU strerror_r returns the text, not always in `buffer`.
        const char* text = ::strerror_r(error, buffer, sizeof buffer);
        return std::string(text).substr(0, 1023);
    }

    std::unique_ptr<WritableFile> OpenLog(const std::string& path) override {
        AtPath at(path);
        int error = 0;
        // Never over an existing name, link or not: the caller picks another name.
        int fd = at.Ok() ? OpenRegularAt(at.dir(), at.name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, error) : -1;
        if (fd < 0) return nullptr;
        FILE* file = ::fdopen(fd, "wb");
        if (file == nullptr) {
            ::close(fd);
            return nullptr;
        }
        ::flock(fd, LOCK_EX | LOCK_NB);  // advisory: the log is in use
        return StreamWritableFile(file, 0);
    }

    std::unique_ptr<WritableFile> OpenAppend(const std::string& path, int& error) override {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) {
            error = EINVAL;
            return nullptr;
        }
        // The folder is held open while the file is opened in it, so that a
        // link swapped in for either cannot redirect the write.
        AtPath at(path.substr(0, slash));
        int folder = at.Ok() ? ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (folder < 0) {
            error = errno;
            // The kernel says ENOTDIR for a link there; it is a link all the same.
            struct stat st {};
            if (error == ENOTDIR && ::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                error = ELOOP;
            return nullptr;
        }
        int fd = OpenRegularAt(folder, path.c_str() + slash + 1, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, error);
        ::close(folder);
        if (fd < 0) return nullptr;
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            error = errno;
            ::close(fd);
            return nullptr;
        }
        FILE* file = ::fdopen(fd, "ab+");
        if (file == nullptr) {
            error = errno;
            ::close(fd);
            return nullptr;
        }
        return StreamWritableFile(file, static_cast<uint64_t>(st.st_size));
    }

    std::unique_ptr<WritableFile> CreateOrEmpty(const std::string& path, int& error) override {
        AtPath at(path);
        if (!at.Ok()) {
            error = errno;
            return nullptr;
        }
        int fd = OpenRegularAt(at.dir(), at.name(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, error);
        if (fd < 0) return nullptr;
        FILE* file = ::fdopen(fd, "wb");
        if (file == nullptr) {
            error = errno;
            ::close(fd);
            return nullptr;
        }
        return StreamWritableFile(file, 0, true);
    }

    bool WriteAt(int fd, const void* data, size_t size, uint64_t offset, int& error) override {
        const char* bytes = static_cast<const char*>(data);
        while (size > 0) {
            ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                return false;
            }
            bytes += n;
            size -= static_cast<size_t>(n);
            offset += static_cast<uint64_t>(n);
        }
        return true;
    }

    void Sleep(int milliseconds) override { Clock::Native().SleepFor(std::chrono::milliseconds(milliseconds)); }

    // One commit of each file system that holds them: closed files are
    // many and small when archives are, and one file's sync costs as much
    // as the file system's.
    bool SyncClosedFiles(const std::vector<std::string>& paths, int& error) override {
        std::vector<dev_t> synced;
        for (const std::string& path : paths) {
            AtPath at(path);
            int fd = at.Ok() ? ::openat(at.dir(), at.name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
            if (fd < 0) {
                error = errno;
                return false;
            }
            struct stat st {};
            bool ok = ::fstat(fd, &st) == 0;
            if (ok && std::find(synced.begin(), synced.end(), st.st_dev) == synced.end()) {
                ok = ::syncfs(fd) == 0;
                if (ok) synced.push_back(st.st_dev);
            }
            if (!ok) error = errno;
            ::close(fd);
            if (!ok) return false;
        }
        return true;
    }

    bool RegularFileSize(const std::string& path, uint64_t& size, int& error) override {
        struct stat st {};
        AtPath at(path);
        if (!at.Ok() || ::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            error = errno;
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            error = EINVAL;
            return false;
        }
        size = static_cast<uint64_t>(st.st_size);
        return true;
    }

    bool TruncateFile(const std::string& path, uint64_t size, int& error) override {
        // Opened without following a link and without blocking on a FIFO; only
        // a regular file is cut.
        AtPath at(path);
        int fd = at.Ok() ? ::openat(at.dir(), at.name(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
        if (fd < 0) {
            error = errno;
            return false;
        }
        struct stat st {};
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (!ok) {
            error = EINVAL;
        } else if (::ftruncate(fd, static_cast<off_t>(size)) != 0 || ::fdatasync(fd) != 0) {
            error = errno;
            ok = false;
        }
        ::close(fd);
        return ok;
    }

    std::unique_ptr<HeldLock> LockFolder(const std::string& path, int& error, int64_t& holder) override {
        holder = 0;
        AtPath at(path);
        int fd = at.Ok() ? ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (fd < 0) {
            error = errno;
            return nullptr;
        }
        // flock: held by the open folder, released by the system when the
        // process ends; a second hold in this process is refused like another's.
        int locked;
        while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (locked != 0) {
            error = errno == EWOULDBLOCK ? EBUSY : errno;
            struct stat st {};
            if (error == EBUSY && ::fstat(fd, &st) == 0) holder = LockHolder(st);
            ::close(fd);
            return nullptr;
        }
        return std::make_unique<FileLock>(fd);
    }
};

}  // namespace

FileSystem& FileSystem::Native() {
    static NativeFileSystem native;
    return native;
}

std::string ErrorNumberText(int error) {
    if (error == -1) return "Unknown error";
    char buffer[1024];
    return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace zarn
