/*
 * Walks a device folder depth first and hands out its ".dat" archives one at a time, so that
 * several threads can export one device's archives in walk order. FolderWalk keeps a stack of
 * listed folders, each with a cursor into its entries. DeviceWork guards that walk with mutex_,
 * counts in inFlight_ the archives still being exported, and decides whether an incremental run's
 * partly written last Nugget File belongs to the device's newest archive. FolderVisits and
 * ctx.EnterFolder keep a folder reached twice from being walked or counted twice.
 * ArchiveBytesBelow sums archive sizes in a separate recursive pass.
 */
#include "engine/devicewalk.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <memory>
#include <cstring>
#include <strings.h>
#include <thread>

#include "engine/threadcontext.h"
#include "platform/filesystem.h"
#include "store/unzarchive.h"

namespace zarn {

bool HasDatExtension(const std::string& name, bool noDotPasses) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return noDotPasses;
    // The comparison covers everything from the last dot. "a.DAT" passes, while "a.dat.gz" and
    // "a.b" fail.
    return strcasecmp(name.c_str() + dot, ".dat") == 0;
}

bool ArchiveStemOf(const std::string& path, std::string& archiveStem) {
    size_t slash = LastSeparatorAt(path);
    // When the path has no separator or ends in one, the whole path is used as the name.
    std::string name = slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
    // The cut happens before the underscore search, so an underscore past character 127 is not
    // seen. For example, "dir/fw_1.dat" gives the stem "fw".
    if (name.size() > kMaxArchiveNameLength) name.resize(kMaxArchiveNameLength);
    size_t underscore = name.rfind('_');
    if (underscore == std::string::npos) return false;
    archiveStem = name.substr(0, underscore);
    return true;
}

FolderId ListedFolderId(const std::vector<FolderEntry>& entries) {
    for (const FolderEntry& entry : entries) {
        if (entry.name == ".") return entry.id;
    }
    return FolderId{};
}

int64_t ArchiveFileSize(FileSystem& fs, const std::string& path) {
    int error = 0;
    std::unique_ptr<ReadableFile> file = fs.OpenShared(path, error);
    if (!file) return 0;
    // The end offset from the seek is the size. A failed or negative seek counts as 0, as does a
    // file that does not open.
    int64_t size = file->Seek(0, SeekOrigin::End, error);
    return size > 0 ? size : 0;
}

int64_t ArchiveBytesBelow(FileSystem& fs, const std::string& szPath, int depth, FolderVisits& visits) {
    // This applies the same path-length and depth limits as FolderWalk::Enter, and a folder that
    // cannot be listed adds nothing.
    if (szPath.size() < 2 || depth > kMaxWalkDepth) return 0;
    std::vector<FolderEntry> entries;
    if (!fs.ListFolder(szPath, entries)) return 0;
    // Folders are counted once, as the walk enters them once.
    if (depth == 0 && !visits.Enter(ListedFolderId(entries))) return 0;
    int64_t bytes = 0;
    for (const FolderEntry& entry : entries) {
        std::string path = JoinPath(szPath, entry.name);
        if (entry.isFolder) {
            // Names starting with '.' (hidden folders, and "." and "..") are skipped. Each
            // subfolder is claimed in `visits` before the recursion, so the recursion checks
            // identity itself only at depth 0.
            if (entry.name[0] != '.' && visits.Enter(entry.id)) bytes += ArchiveBytesBelow(fs, path, depth + 1, visits);
        } else if (entry.isArchive && HasDatExtension(entry.name, true) && depth + 1 <= kMaxWalkDepth) {
            bytes += ArchiveFileSize(fs, path);
        }
    }
    return bytes;
}

void FolderWalk::Enter(ThreadContext& ctx, int32_t walkThread, const std::string& path, int depth) {
    // After an abort no new folder is opened, so Next only closes the folders already open.
    if (ctx.IsAborted()) return;
    if (path.size() < 2) {
        ctx.LogError(ErrorKind::Walk, "Processing Thread[%d] ERROR Invalid szPath", walkThread);
        return;
    }
    if (depth > kMaxWalkDepth) {
        ctx.LogError(ErrorKind::Walk, "Processing Thread[%d] ERROR more than 8 nested search levels specified",
                     walkThread);
        return;
    }
    Folder folder{path, depth, {}, 0};
    // Depth is at most 8 here, so the index is at most 9.
    const char* indent = ThreadContext::indentStrings[depth + 1];
    if (!ctx.fileSystem().ListFolder(path, folder.entries)) {
        // The messages below it are missing: the run must not report success.
        ctx.LogError(ErrorKind::Walk, "Processing Thread[%d] %s ERROR cannot search Directory %s", walkThread, indent,
                     path.c_str());
        return;
    }
    // A device folder reached twice (two device paths for one folder) is walked once.
    if (depth == 0 && !ctx.EnterFolder(ListedFolderId(folder.entries))) {
        ctx.Log("Processing Thread[%d] %s Skipping Directory %s: already searched in this run", walkThread, indent,
                path.c_str());
        return;
    }
    ctx.Log("Processing Thread[%d] %s Searching Directory %s ...", walkThread, indent, path.c_str());
    // Pushing onto open_ makes this folder the next one Next reads, which gives depth-first order.
    // The push can also reallocate open_.
    open_.push_back(std::move(folder));
}

bool FolderWalk::Next(ThreadContext& ctx, int32_t walkThread, WalkArchive& found) {
    // The root is listed on the first call rather than in the constructor, so that its lines come
    // from the thread that first advances the walk.
    if (!started_) {
        started_ = true;
        Enter(ctx, walkThread, root_, rootDepth_);
    }
    while (!open_.empty()) {
        Folder& folder = open_.back();
        // A folder is closed and its line written only once all its entries are read.
        if (folder.next == folder.entries.size()) {
            ctx.Log("Processing Thread[%d] %s Closing Directory Search for %s", walkThread,
                    ThreadContext::indentStrings[folder.depth + 1], folder.path.c_str());
            open_.pop_back();
            continue;
        }
        const FolderEntry& entry = folder.entries[folder.next++];
        std::string path = JoinPath(folder.path, entry.name);
        // The depth is copied out because Enter's push_back may reallocate open_ and leave
        // `folder` dangling.
        const int depth = folder.depth;
        if (entry.isFolder) {
            if (entry.name[0] == '.') continue;
            if (!ctx.EnterFolder(entry.id)) {
                ctx.Log("Processing Thread[%d] %s Skipping Directory %s: already searched in this run", walkThread,
                        ThreadContext::indentStrings[std::min(depth + 2, 9)], path.c_str());
                continue;
            }
            Enter(ctx, walkThread, path, depth + 1);  // `folder` may move
        } else if (entry.isArchive) {
            // Entries that are neither folders nor archives fall through the loop untouched.
            if (!HasDatExtension(entry.name, true)) continue;
            // A pause takes effect between archives.
            ctx.WaitWhilePaused();
            // An aborted run still walks on, skipping archives so that every open folder gets its
            // closing line.
            if (ctx.IsAborted()) continue;
            found.path = std::move(path);
            // An archive in the device folder itself (depth 0) has level 1.
            found.level = depth + 1;
            found.sequence = found_++;
            return true;
        }
    }
    return false;
}

size_t DeviceWork::ArchivesFound() {
    // walk_ is advanced only under mutex_, so its count is read under it too.
    std::lock_guard<std::mutex> lock(mutex_);
    return walk_.archivesFound();
}

void DeviceWork::ReportTail(ThreadContext& ctx, const PartialTail& tail, bool newest) {
    if (newest) {
        // A partial last file of the newest archive is expected while it is being written. It is
        // logged plainly and is not counted as an error.
        ctx.Log("Processing Thread[%d] %s Nugget File %s[%s] is still being written: left for the next run",
                tail.thread, ThreadContext::indentStrings[tail.level + 1], tail.archive.c_str(), tail.member.c_str());
        return;
    }
    if (tail.unopened) {
        // The same line as when the archive is not judged at all.
        ctx.LogError(ErrorKind::ArchiveOpen, "Processing Thread[%d] ERROR opening Nugget Archive File %s", tail.thread,
                     tail.archive.c_str());
    } else {
        ctx.LogError(ErrorKind::RecordRead,
                     "Processing Thread[%d] ERROR Nugget File %s[%s] ends before the size its header gives",
                     tail.thread, tail.archive.c_str(), tail.member.c_str());
    }
    ++errors_;
    // archives_ is sized only when reports are collected, so otherwise only the device's count
    // grows.
    if (tail.sequence < archives_.size()) ++archives_[tail.sequence].errors;
}

void DeviceWork::FinishIfDone(ThreadContext& ctx) {
    // The device finishes once its walk has ended and no taken archive is still being exported;
    // finished_ makes it happen only once. Both callers hold mutex_.
    if (finished_ || !walkEnded_.load(std::memory_order_relaxed) || inFlight_ > 0) return;
    finished_ = true;
    if (!ctx.settings.collectReports) return;
    DeviceReport report{path_, errors_, {}};
    for (size_t i = 0; i < archives_.size(); ++i) {
        // Archives taken but not exported (an abort) have no report and are left out.
        if (reported_[i]) report.archives.push_back(std::move(archives_[i]));
    }
    ctx.deviceReports.push_back(std::move(report));
}

bool DeviceWork::ExportNext(ThreadContext& ctx) {
    WalkArchive found;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (walkEnded_.load(std::memory_order_relaxed)) return false;
        const int64_t errorsBefore = ctx.errorCount;
        const bool taken = walk_.Next(ctx, walkThread_, found);
        // Errors the walk itself logged, such as an unlistable folder, are charged to this device.
        errors_ += ctx.errorCount - errorsBefore;
        if (!taken) {
            walkEnded_.store(true, std::memory_order_relaxed);
            // The archive that ended in a Nugget File still being written
            // was the device's newest.
            if (tailPending_) ReportTail(ctx, tail_, true);
            tailPending_ = false;
            FinishIfDone(ctx);
            return false;
        }
        // A partly written last Nugget File is expected only in the newest archive.
        if (tailPending_) ReportTail(ctx, tail_, false);
        tailPending_ = false;
        // inFlight_ goes up before the lock is released, so another thread that ends the walk
        // cannot finish the device while this export runs.
        ++inFlight_;
        if (ctx.settings.collectReports) {
            // Sequences are handed out in increasing order under the lock, so this only ever grows
            // the vectors.
            archives_.resize(found.sequence + 1);
            reported_.resize(found.sequence + 1, false);
        }
    }

    // Taken just as the run was stopped: not exported, so not reported either.
    const bool exporting = !ctx.IsAborted();
    const int64_t errorsBefore = ctx.errorCount;
    // The export runs outside mutex_, so other threads can take and export later archives of the
    // device meanwhile.
    if (exporting) ExportArchive(ctx, found.path, found.level);
    ArchiveReport report = ctx.lastArchive;
    report.path = found.path;
    report.errors = ctx.errorCount - errorsBefore;
    PartialTail tail;
    bool partial = false;
    // Only an export that ran can leave a tail, and the flags are cleared here so the next archive
    // on this thread starts clean.
    if (exporting && ctx.incremental && ctx.incremental->tailPending) {
        IncrementalProgress& inc = *ctx.incremental;
        inc.tailPending = false;
        partial = true;
        tail = PartialTail{found.sequence, ctx.threadIndex, inc.tailLevel, inc.tailArchive, inc.tailMember,
                           inc.tailUnopened};
        inc.tailUnopened = false;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    --inFlight_;
    errors_ += report.errors;
    if (exporting && found.sequence < archives_.size()) {
        archives_[found.sequence] = std::move(report);
        reported_[found.sequence] = true;
    }
    if (partial) {
        // Example: sequence 4 with 6 archives found means archive 5 came later, so the tail is an
        // error. With 5 found and the walk still open, it waits in tail_ until the next take or
        // the walk's end decides.
        if (walk_.archivesFound() > found.sequence + 1) {
            ReportTail(ctx, tail, false);
        } else if (walkEnded_.load(std::memory_order_relaxed)) {
            ReportTail(ctx, tail, true);
        } else {
            tail_ = std::move(tail);
            tailPending_ = true;
        }
    }
    FinishIfDone(ctx);
    return true;
}

int32_t SearchDeviceFolder(ThreadContext& ctx, const std::string& szPath, int depth) {
    DeviceWork work(szPath, depth, ctx.threadIndex);
    // One thread drives the whole device here, so the loop simply takes archives until the walk
    // has none left.
    while (work.ExportNext(ctx)) {
    }
    // This counts the archives handed out; those skipped after an abort are not counted.
    return static_cast<int32_t>(work.ArchivesFound());
}

}  // namespace zarn
