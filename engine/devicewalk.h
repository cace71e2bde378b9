// The walk of one device folder: every ".dat" archive below it is exported
// into the thread's output files.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/filesystem.h"

namespace zarn {

class FileSystem;
class ThreadContext;

// The folders a walk has entered in this run, by identity, so that links that
// lead back up the tree or alias a folder never repeat a message. Shared by
// the threads of one walk.
class FolderVisits {
public:
    // True the first time `id` is entered; a folder whose identity is unknown
    // is always entered.
    bool Enter(const FolderId& id) {
        if (!id.Known()) return true;
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_.insert(id).second;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        entered_.clear();
    }

private:
    std::mutex mutex_;
    std::set<FolderId> entered_;
};

// The identity of the listed folder itself: its "." entry.
FolderId ListedFolderId(const std::vector<FolderEntry>& entries);

// Folders deeper than this below the device folder, and archives in them, are refused.
inline constexpr int kMaxWalkDepth = 8;
// An archive's file name is used up to this many characters.
inline constexpr size_t kMaxArchiveNameLength = 127;

// Walks the folder tree below `szPath` (depth 0 for the device folder) and
// returns the number of archives handed to ExportArchive.
int32_t SearchDeviceFolder(ThreadContext& ctx, const std::string& szPath, int depth);
// Exports one archive found at `level`: 1 when it was opened and walked, 0
// when it was skipped or given up.
int ExportArchive(ThreadContext& ctx, const std::string& path, int level);

// The bytes of the archives SearchDeviceFolder would export below `szPath`.
int64_t ArchiveBytesBelow(FileSystem& fileSystem, const std::string& szPath, int depth, FolderVisits& visits);
// An archive's size in bytes; 0 when it cannot be opened.
int64_t ArchiveFileSize(FileSystem& fileSystem, const std::string& path);
// Incremental runs: reports the last Nugget File an archive ended with while
// it was still being written, once the walk knows whether that archive was the
// device's newest (then it is left for the next run) or not (then it is damage).
void ReportPartialMember(ThreadContext& ctx, bool newest);

// The archive file name's text before its last underscore; false when there is none.
bool ArchiveStemOf(const std::string& path, std::string& archiveStem);

}  // namespace zarn
