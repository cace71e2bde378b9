#include "platform/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace zarn {

namespace {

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

class NativeFileSystem final : public FileSystem {
public:
    bool ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) override {
        entries.clear();
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) return false;
        while (struct dirent* d = ::readdir(dir)) {
            FolderEntry entry;
            entry.name = d->d_name;
            entry.isLink = d->d_type == DT_LNK;
            if (d->d_type == DT_UNKNOWN) {
                struct stat lst {};
                entry.isLink = ::fstatat(::dirfd(dir), d->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISLNK(lst.st_mode);
            }
            struct stat st {};
            if (::fstatat(::dirfd(dir), d->d_name, &st, 0) == 0) {
                entry.isFolder = S_ISDIR(st.st_mode);
                entry.isArchive = S_ISREG(st.st_mode);
            }
            entries.push_back(std::move(entry));
        }
        ::closedir(dir);
        std::sort(entries.begin(), entries.end(),
                  [](const FolderEntry& a, const FolderEntry& b) { return FolderNameLess(a.name, b.name); });
        return true;
    }

    bool IsDirectory(const std::string& path) override {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    bool Exists(const std::string& path) override {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    }

    bool DeleteFile(const std::string& path) override { return ::unlink(path.c_str()) == 0; }
    bool RemoveFolder(const std::string& path) override { return ::rmdir(path.c_str()) == 0; }
    bool CreateFolder(const std::string& path) override { return ::mkdir(path.c_str(), 0777) == 0; }

    std::unique_ptr<ReadableFile> OpenShared(const std::string& path, int& error) override {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
            return nullptr;
        }
        return std::make_unique<NativeFile>(fd);
    }

    std::string ErrorText(int error) override {
        char buffer[1024];
        // The GNU strerror_r returns the text, not always in `buffer`.
        const char* text = ::strerror_r(error, buffer, sizeof buffer);
        return std::string(text).substr(0, 1023);
    }

    FILE* OpenLog(const std::string& path) override {
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file != nullptr) ::flock(::fileno(file), LOCK_EX | LOCK_NB);  // advisory: the log is in use
        return file;
    }

    void SyncLog(FILE* file) override { ::fdatasync(::fileno(file)); }

    FILE* OpenAppend(const std::string& path, int& error) override {
        FILE* file = std::fopen(path.c_str(), "ab+");
        if (file == nullptr) error = errno;
        return file;
    }

    void Sleep(int milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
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
