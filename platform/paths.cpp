// What every platform's file layer shares: the folder order, paths, and
// cleaning a folder by path.
#include "platform/filesystem.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace zarn {

bool FolderNameLess(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x -= 'a' - 'A';
        if (y >= 'a' && y <= 'z') y -= 'a' - 'A';
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path += folder;
    path += kPathSeparator;
    path += name;
    return path;
}

std::string WithoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && IsPathSeparator(path.back())) path.pop_back();
    return path;
}

bool CreateFolders(FileSystem& fileSystem, const std::string& path, int& error) {
    // Up to the nearest level that exists, then down again creating each
    // level; the top of a share or a drive is never created. A file on the
    // way fails the level below it (ENOTDIR).
    std::vector<std::string> missing;
    for (std::string level = path; !level.empty() && !fileSystem.Exists(level);) {
        missing.push_back(level);
        size_t slash = LastSeparatorAt(level);
        level = slash == std::string::npos || slash == 0 ? std::string() : level.substr(0, slash);
    }
    if (missing.empty() && !fileSystem.IsDirectory(path)) {
        error = EEXIST;
        return false;
    }
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        errno = 0;
        if (fileSystem.CreateFolder(*level)) continue;
        int created = errno != 0 ? errno : EIO;
        // Made by another process in the meantime: as good as made here.
        if (fileSystem.IsDirectory(*level)) continue;
        error = created;
        return false;
    }
    return true;
}

std::string ParentFolder(const std::string& path) {
    size_t slash = LastSeparatorAt(path);
    if (slash == std::string::npos) return ".";
    // "/x" lies in "/", and "C:\x" in "C:\" rather than in the current folder of drive C.
    bool root = slash == 0 || (slash == 2 && path[1] == ':');
    return path.substr(0, root ? slash + 1 : slash);
}

int32_t FileSystem::DeleteFolderContents(const std::string& folder) {
    if (IsLink(folder)) return 0;
    std::vector<FolderEntry> entries;
    if (!ListFolder(folder, entries)) return 0;
    std::string base = folder;
    if (!base.empty() && IsPathSeparator(base.back())) base.pop_back();
    int32_t count = 0;
    for (const FolderEntry& entry : entries) {
        if (entry.name == "." || entry.name == "..") continue;
        std::string path = JoinPath(base, entry.name);
        // A link is removed, never followed: cleaning stays inside the folder.
        if (entry.isFolder && !entry.isLink) {
            count += DeleteFolderContents(path);
            RemoveFolder(path);
        } else if (DeleteFile(path)) {
            ++count;
        }
    }
    return count;
}

size_t LastSeparatorAt(const std::string& path) {
    for (size_t i = path.size(); i > 0; --i) {
        if (IsPathSeparator(path[i - 1])) return i - 1;
    }
    return std::string::npos;
}

std::string LastPathComponent(const std::string& path) {
    size_t slash = LastSeparatorAt(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string PathBelow(const std::string& folder, const std::string& path) {
    if (!folder.empty() && path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
        IsPathSeparator(path[folder.size()]))
        return path.substr(folder.size() + 1);
    return path;
}

std::string CurrentFolder() {
    std::error_code error;
    std::filesystem::path here = std::filesystem::current_path(error);
    return error ? std::string() : here.string();
}

}  // namespace zarn
