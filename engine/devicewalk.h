// The walk of one device folder: every ".dat" archive below it is exported
// into the thread's output files.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/runreport.h"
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

// An archive the walk of a device found.
struct WalkArchive {
    std::string path;
    int level = 0;
    size_t sequence = 0;  // its place in the walk, from 0
};

// The walk of one folder tree, advanced one archive at a time, so that the
// archives of a device can be taken in walk order by any thread. Its folder
// lines name `walkThread`, the thread that took the device.
class FolderWalk {
public:
    FolderWalk(std::string root, int depth) : root_(std::move(root)), rootDepth_(depth) {}

    // Walks on to the next archive to hand to ExportArchive, waiting there
    // while the run is paused; false once the walk has ended (its closing
    // lines written). After an abort it hands out nothing and only closes.
    bool Next(ThreadContext& ctx, int32_t walkThread, WalkArchive& found);
    size_t archivesFound() const { return found_; }

private:
    struct Folder {
        std::string path;
        int depth = 0;
        std::vector<FolderEntry> entries;
        size_t next = 0;
    };
    void Enter(ThreadContext& ctx, int32_t walkThread, const std::string& path, int depth);

    std::string root_;
    int rootDepth_;
    bool started_ = false;
    std::vector<Folder> open_;
    size_t found_ = 0;
};

// A device being exported. The thread that took it from the device list
// takes its archives one after another; a thread left without a device of
// its own helps by taking the next one. Every archive is exported whole by
// the thread that took it, into that thread's output files. The device is
// finished once its walk has ended and its last archive is done.
class DeviceWork {
public:
    DeviceWork(std::string path, int depth, int32_t walkThread) : path_(path), walk_(std::move(path), depth),
                                                                  walkThread_(walkThread) {}
    DeviceWork(const DeviceWork&) = delete;
    DeviceWork& operator=(const DeviceWork&) = delete;

    // Takes the next archive of the walk and exports it on ctx's thread;
    // false when the walk had none left. The thread that finishes the device
    // adds its report to ctx.deviceReports (when reports are collected).
    bool ExportNext(ThreadContext& ctx);
    // Whether archives are still to be taken; a hint, read without the lock.
    bool Open() const { return !walkEnded_.load(std::memory_order_relaxed); }
    size_t ArchivesFound();

private:
    // Incremental runs: a last Nugget File still being written, not yet known
    // to lie in the device's newest archive or not.
    struct PartialTail {
        size_t sequence = 0;
        int32_t thread = 0;
        int level = 0;
        std::string archive;
        std::string member;
        bool unopened = false;  // the archive did not open: the Nugget File is its first
    };
    void ReportTail(ThreadContext& ctx, const PartialTail& tail, bool newest);
    void FinishIfDone(ThreadContext& ctx);

    std::mutex mutex_;
    std::string path_;
    FolderWalk walk_;
    int32_t walkThread_;
    std::atomic<bool> walkEnded_{false};
    bool finished_ = false;
    int32_t inFlight_ = 0;
    int64_t errors_ = 0;
    bool tailPending_ = false;
    PartialTail tail_;
    // Reports by walk order; archives taken but not exported (an abort) have none.
    std::vector<ArchiveReport> archives_;
    std::vector<bool> reported_;
};

// Walks the folder tree below `szPath` (depth 0 for the device folder) and
// returns the number of archives handed to ExportArchive.
int32_t SearchDeviceFolder(ThreadContext& ctx, const std::string& szPath, int depth);
// Exports one archive found at `level`: 1 when it was opened and walked, 0
// when it was skipped or given up.
int ExportArchive(ThreadContext& ctx, const std::string& path, int level);
// The end of a thread's exports: what it exported since its last commit is
// committed (incremental runs), and its destination closed.
void EndThreadExport(ThreadContext& ctx);
// At the end of a thread of an incremental run: records the commits that
// still wait out the destination's record delay (waiting for them).
void RecordDeferredCommits(ThreadContext& ctx);

// The bytes of the archives SearchDeviceFolder would export below `szPath`.
int64_t ArchiveBytesBelow(FileSystem& fileSystem, const std::string& szPath, int depth, FolderVisits& visits);
// An archive's size in bytes; 0 when it cannot be opened.
int64_t ArchiveFileSize(FileSystem& fileSystem, const std::string& path);

// Whether the text from the last "." of `name` is ".dat", in any letter case;
// `noDotPasses` says what a name without any "." gives.
bool HasDatExtension(const std::string& name, bool noDotPasses);

// The archive file name's text before its last underscore; false when there is none.
bool ArchiveStemOf(const std::string& path, std::string& archiveStem);

}  // namespace zarn
