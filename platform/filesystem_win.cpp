// The file layer on Windows. Paths are UTF-8 inside the program and UTF-16 at
// the system calls, made absolute with the \\?\ prefix so that no length limit
// applies and no name is reinterpreted (a trailing dot or blank, "CON").
// Error codes are GetLastError codes, their texts FormatMessage texts.
#include "platform/filesystem.h"
#include "platform/clock.h"
#include "platform/win32path.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// The interface's own name, not the system's macro for DeleteFileA.
#undef DeleteFile

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zarn {

namespace {

class NativeFile final : public ReadableFile {
public:
    explicit NativeFile(HANDLE handle) : handle_(handle) {}
    ~NativeFile() override { ::CloseHandle(handle_); }

    int64_t Read(void* buffer, size_t size, int& error) override {
        // ReadFile takes at most 4 GB - 1 at a time; the callers read less.
        DWORD count = static_cast<DWORD>(std::min<size_t>(size, 0x7FFFF000));
        DWORD got = 0;
        if (!::ReadFile(handle_, buffer, count, &got, nullptr)) {
            error = static_cast<int>(::GetLastError());
            return -1;
        }
        return got;
    }

    int64_t Seek(int64_t distance, SeekOrigin origin, int& error) override {
        DWORD method = origin == SeekOrigin::Begin ? FILE_BEGIN : origin == SeekOrigin::Current ? FILE_CURRENT : FILE_END;
        LARGE_INTEGER move;
        move.QuadPart = distance;
        LARGE_INTEGER position;
        if (!::SetFilePointerEx(handle_, move, &position, method)) {
            error = static_cast<int>(::GetLastError());
            return -1;
        }
        return position.QuadPart;
    }

private:
    HANDLE handle_;
};

// The run-time error number for a failed open of an output file or the run log.
int ErrnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
        case ERROR_CANT_RESOLVE_FILENAME:
            return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            return EINVAL;
    }
}

// Opens or creates `path` for writing without following a link (a reparse
// point) at its own name, and accepts only a plain disk file: a link, folder
// or device at the name is refused. The handle, or INVALID_HANDLE_VALUE with
// `error` set to a run-time error number.
HANDLE CreatePlainFile(const std::string& path, DWORD access, DWORD share, DWORD disposition, int& error) {
    std::wstring wide = ToSystemPath(path);
    HANDLE handle = wide.empty() ? INVALID_HANDLE_VALUE
                                 : ::CreateFileW(wide.c_str(), access, share, nullptr, disposition,
                                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = wide.empty() ? EINVAL : ErrnoOf(::GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        ::CloseHandle(handle);
        error = EACCES;
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// A stream over an open handle, which it then owns; null when it fails.
FILE* StreamOf(HANDLE handle, int flags, const char* mode, int& error) {
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        error = errno;
        ::CloseHandle(handle);
        return nullptr;
    }
    FILE* file = ::_fdopen(fd, mode);
    if (file == nullptr) {
        error = errno;
        ::_close(fd);
    }
    return file;
}

class NativeFileSystem final : public FileSystem {
public:
    bool ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) override {
        entries.clear();
        std::wstring pattern = ToSystemPath(JoinPath(folder, "*"));
        if (pattern.empty()) return false;
        WIN32_FIND_DATAW data;
        HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                           nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (search == INVALID_HANDLE_VALUE) return false;
        do {
            FolderEntry entry;
            entry.name = FromSystemText(data.cFileName);
            DWORD attributes = data.dwFileAttributes;
            entry.isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            entry.isArchive = (attributes & FILE_ATTRIBUTE_ARCHIVE) != 0 && !entry.isFolder;
            entry.isLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                           (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
            entries.push_back(std::move(entry));
        } while (::FindNextFileW(search, &data));
        ::FindClose(search);
        // The system lists a folder in its own order (NTFS: by upper-cased
        // UTF-16 name; FAT and network shares: as stored); runs are
        // reproducible only in an order of our own.
        std::sort(entries.begin(), entries.end(),
                  [](const FolderEntry& a, const FolderEntry& b) { return FolderNameLess(a.name, b.name); });
        return true;
    }

    bool IsDirectory(const std::string& path) override {
        DWORD attributes = Attributes(path);
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }

    bool Exists(const std::string& path) override { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

    FolderId IdOf(const std::string& path) override {
        // Backup semantics open folders too; no access is asked for, so that
        // a file in use by others still tells its identity.
        std::wstring wide = ToSystemPath(path);
        if (wide.empty()) return FolderId{};
        HANDLE handle = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return FolderId{};
        BY_HANDLE_FILE_INFORMATION info;
        FolderId id;
        if (::GetFileInformationByHandle(handle, &info)) {
            id.device = info.dwVolumeSerialNumber;
            id.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        }
        ::CloseHandle(handle);
        return id;
    }

    bool IsLink(const std::string& path) override {
        // The attributes of the name itself; a link is a symbolic link or a
        // junction, not the other kinds of reparse point (cloud placeholders).
        std::wstring wide = ToSystemPath(path);
        DWORD attributes = wide.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
        WIN32_FIND_DATAW data;
        HANDLE search = ::FindFirstFileExW(wide.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
        if (search == INVALID_HANDLE_VALUE) return false;
        ::FindClose(search);
        return data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
    }

    bool DeleteFile(const std::string& path) override {
        std::wstring wide = ToSystemPath(path);
        return !wide.empty() && ::DeleteFileW(wide.c_str()) != 0;
    }

    bool RemoveFolder(const std::string& path) override {
        std::wstring wide = ToSystemPath(path);
        return !wide.empty() && ::RemoveDirectoryW(wide.c_str()) != 0;
    }

    bool CreateFolder(const std::string& path) override {
        std::wstring wide = ToSystemPath(path);
        if (wide.empty()) {
            errno = EINVAL;
            return false;
        }
        if (::CreateDirectoryW(wide.c_str(), nullptr) != 0) return true;
        DWORD error = ::GetLastError();
        errno = error == ERROR_ALREADY_EXISTS ? EEXIST : ErrnoOf(error);
        return false;
    }

    std::unique_ptr<ReadableFile> OpenShared(const std::string& path, int& error) override {
        std::wstring wide = ToSystemPath(path);
        if (wide.empty()) {
            error = ERROR_INVALID_NAME;
            return nullptr;
        }
        // The database that writes an archive may also rename or delete it
        // while it is read.
        HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            error = static_cast<int>(::GetLastError());
            return nullptr;
        }
        return std::make_unique<NativeFile>(handle);
    }

    std::string ErrorText(int error) override { return SystemErrorText(static_cast<unsigned long>(error)); }

    std::unique_ptr<WritableFile> OpenLog(const std::string& path) override {
        // Others may read the log while the run writes it, but not write it.
        int error = 0;
        HANDLE handle = CreatePlainFile(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, error);
        if (handle == INVALID_HANDLE_VALUE) return nullptr;
        // CREATE_ALWAYS does not follow a link at the name, but an existing
        // file keeps its contents until emptied here.
        ::SetEndOfFile(handle);
        FILE* file = StreamOf(handle, _O_WRONLY, "wb", error);
        return file != nullptr ? StreamWritableFile(file, 0) : nullptr;
    }

    std::unique_ptr<WritableFile> OpenAppend(const std::string& path, int& error) override {
        // The meaning of "ab+": created when missing, read and appended to.
        HANDLE handle = CreatePlainFile(path, GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        OPEN_ALWAYS, error);
        if (handle == INVALID_HANDLE_VALUE) return nullptr;
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(handle, &size)) {
            error = ErrnoOf(::GetLastError());
            ::CloseHandle(handle);
            return nullptr;
        }
        FILE* file = StreamOf(handle, _O_RDWR | _O_APPEND, "ab+", error);
        return file != nullptr ? StreamWritableFile(file, static_cast<uint64_t>(size.QuadPart)) : nullptr;
    }

    std::unique_ptr<WritableFile> CreateOrEmpty(const std::string& path, int& error) override {
        HANDLE handle = CreatePlainFile(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, error);
        if (handle == INVALID_HANDLE_VALUE) return nullptr;
        ::SetEndOfFile(handle);
        FILE* file = StreamOf(handle, _O_WRONLY, "wb", error);
        return file != nullptr ? StreamWritableFile(file, 0, true) : nullptr;
    }

    void Sleep(int milliseconds) override { Clock::Native().SleepFor(std::chrono::milliseconds(milliseconds)); }

    bool SyncClosedFiles(const std::vector<std::string>& paths, int& error) override {
        for (const std::string& path : paths) {
            HANDLE handle = CreatePlainFile(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, error);
            if (handle == INVALID_HANDLE_VALUE) return false;
            const bool ok = ::FlushFileBuffers(handle);
            if (!ok) error = ErrnoOf(::GetLastError());
            ::CloseHandle(handle);
            if (!ok) return false;
        }
        return true;
    }

    bool RegularFileSize(const std::string& path, uint64_t& size, int& error) override {
        std::wstring wide = ToSystemPath(path);
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (wide.empty() || !::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
            error = wide.empty() ? EINVAL : ErrnoOf(::GetLastError());
            return false;
        }
        // The attributes of the name itself: a link is not followed.
        if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
            error = EINVAL;
            return false;
        }
        size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        return true;
    }

    bool TruncateFile(const std::string& path, uint64_t size, int& error) override {
        // The output files are open for appending meanwhile, shared as here.
        HANDLE handle = CreatePlainFile(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, error);
        if (handle == INVALID_HANDLE_VALUE) return false;
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(size);
        bool ok = ::SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(handle) &&
                  ::FlushFileBuffers(handle);
        if (!ok) error = ErrnoOf(::GetLastError());
        ::CloseHandle(handle);
        return ok;
    }

    // A folder cannot be locked itself here: a lock file in it stands for it.
    std::unique_ptr<HeldLock> LockFolder(const std::string& folder, int& error, int64_t& holder) override {
        holder = 0;
        const std::string path = folder + "\\.zarn-export.lock";
        HANDLE handle = CreatePlainFile(path, GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS, error);
        if (handle == INVALID_HANDLE_VALUE) return nullptr;
        // The lock covers a range past any content, so that the holder's
        // process id stays readable; the system releases it with the handle.
        OVERLAPPED at{};
        at.Offset = 0xFFFFFFF0u;
        if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
            DWORD code = ::GetLastError();
            error = code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING ? EBUSY : ErrnoOf(code);
            char text[32] = {};
            DWORD n = 0;
            if (::ReadFile(handle, text, sizeof text - 1, &n, nullptr) && n > 0) holder = std::strtoll(text, nullptr, 10);
            ::CloseHandle(handle);
            return nullptr;
        }
        std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
        DWORD written = 0;
        if (::SetEndOfFile(handle)) ::WriteFile(handle, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
        return std::make_unique<HandleLock>(handle);
    }

private:
    class HandleLock final : public HeldLock {
    public:
        explicit HandleLock(HANDLE handle) : handle_(handle) {}
        ~HandleLock() override { ::CloseHandle(handle_); }

    private:
        HANDLE handle_;
    };

    static DWORD Attributes(const std::string& path) {
        std::wstring wide = ToSystemPath(path);
        return wide.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(wide.c_str());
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
    if (::strerror_s(buffer, sizeof buffer, error) != 0) return "Unknown error";
    return buffer;
}

}  // namespace zarn
