#include "engine/devicewalk.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <memory>
#include <cstring>
#include <strings.h>
#include <thread>

#include "engine/archivelog.h"
#include "engine/exportstate.h"
#include "engine/threadcontext.h"
#include "engine/zarnconverterutils.h"
#include "output/outputfile.h"
#include "platform/filesystem.h"
#include "store/membersource.h"
#include "store/nuggetfile.h"
#include "store/unzarchive.h"

namespace zarn {

namespace {

// Member names reach the run log cut to this many bytes.
constexpr size_t kMemberNameSize = 256;

// Whether the text from the last "." of `name` is ".dat", in any letter case.
// `noDotPasses` says what a name without any "." gives.
bool HasDatExtension(const std::string& name, bool noDotPasses) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return noDotPasses;
    return strcasecmp(name.c_str() + dot, ".dat") == 0;
}

// ---- Incremental runs ----

// An archive's key in the state: its path below the data folder.
std::string ArchiveKey(const ThreadContext& ctx, const std::string& path) {
    const std::string& input = ctx.engine->input;
    if (!input.empty() && path.size() > input.size() + 1 && path.compare(0, input.size(), input) == 0 &&
        IsPathSeparator(path[input.size()]))
        return path.substr(input.size() + 1);
    return path;
}

std::string FileNameOf(const std::string& path) {
    size_t slash = LastSeparatorAt(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Output that cannot be made durable, or a state that cannot be written,
// stops the run (a full disk fails every archive after it): the next run then
// goes on from the last commit, in the order one whole run would have taken.
void StopRun(ThreadContext& ctx) {
    ctx.Log("Processing Thread[%d] ERROR the export cannot be committed: the run stops, the next one goes on from here",
            ctx.threadIndex);
    ctx.SetErrorsOccurred();
    ctx.engine->aborted = true;
}

// Cuts the output files written since the last commit back to their
// committed size; the output file is closed first.
void CutBackToCommitted(ThreadContext& ctx) {
    IncrementalProgress& inc = *ctx.incremental;
    CloseOutputFile(ctx);
    for (const auto& [path, size] : inc.sinceCommit) {
        int error = 0;
        if (!ctx.fileSystem().TruncateFile(path, size, error)) {
            ctx.Log("Processing Thread[%d] ERROR [(%d)%s] Cutting back Output File %s", ctx.threadIndex, error,
                    ErrorNumberText(error).c_str(), path.c_str());
            ctx.SetErrorsOccurred();
        }
    }
    inc.sinceCommit.clear();
    inc.pending.clear();
    inc.memberStart.clear();
    inc.writtenSinceCommit = 0;
    inc.outputLost = false;
}

// Makes the output written so far durable, then records it with the Nugget
// Files it holds in one transaction: a crash on either side of the commit
// leaves output and state that agree once the next run has cut the output
// back. False when it failed; the output is then cut back already.
bool CommitProgress(ThreadContext& ctx) {
    IncrementalProgress& inc = *ctx.incremental;
    if (ctx.outputFile != nullptr) {
        int error = 0;
        bool failed = !FlushOutputFile(ctx, error);
        if (!failed) failed = !ctx.fileSystem().SyncFile(ctx.outputFile, error);
        if (failed) {
            ctx.OnOutputWriteError(error);
            CutBackToCommitted(ctx);
            StopRun(ctx);
            return false;
        }
        inc.pending.outputs[FileNameOf(ctx.outputPath)] = ctx.outputFileSize;
    }
    if (!inc.pending.empty()) {
        std::string error;
        if (!inc.state->Commit(inc.pending, error)) {
            ctx.Log("Processing Thread[%d] ERROR Committing export state: %s", ctx.threadIndex, error.c_str());
            CutBackToCommitted(ctx);
            StopRun(ctx);
            return false;
        }
    }
    inc.pending.clear();
    inc.sinceCommit.clear();
    if (ctx.outputFile != nullptr) inc.sinceCommit[ctx.outputPath] = ctx.outputFileSize;
    inc.writtenSinceCommit = 0;
    inc.lastCommit = std::chrono::steady_clock::now();
    return true;
}

bool CommitDue(const ThreadContext& ctx) {
    const IncrementalProgress& inc = *ctx.incremental;
    return inc.writtenSinceCommit >= inc.commitBytes ||
           std::chrono::steady_clock::now() - inc.lastCommit >= inc.commitInterval;
}

// An output file was opened at `ctx.outputFileSize` bytes. A file the state
// does not know yet is recorded at that size before a line goes into it, so
// that the next run can tell its committed lines from later ones.
bool NoteOutputOpened(ThreadContext& ctx) {
    IncrementalProgress& inc = *ctx.incremental;
    inc.sinceCommit.emplace(ctx.outputPath, ctx.outputFileSize);
    inc.memberStart.emplace_back(ctx.outputPath, ctx.outputFileSize);
    std::string name = FileNameOf(ctx.outputPath);
    if (inc.state->outputs().count(name) != 0 || inc.registered.count(name) != 0) return true;
    StateBatch batch;
    batch.outputs[name] = ctx.outputFileSize;
    std::string error;
    if (!inc.state->Commit(batch, error)) {
        ctx.Log("Processing Thread[%d] ERROR Committing export state: %s", ctx.threadIndex, error.c_str());
        StopRun(ctx);
        return false;
    }
    inc.registered.insert(name);
    return true;
}

// The lines of a Nugget File that could not be exported whole leave the
// output again, so that the next run exports it once, whole.
void CutBackMember(ThreadContext& ctx) {
    IncrementalProgress& inc = *ctx.incremental;
    CloseOutputFile(ctx);
    for (const auto& [path, size] : inc.memberStart) {
        int error = 0;
        if (!ctx.fileSystem().TruncateFile(path, size, error)) {
            ctx.Log("Processing Thread[%d] ERROR [(%d)%s] Cutting back Output File %s", ctx.threadIndex, error,
                    ErrorNumberText(error).c_str(), path.c_str());
            ctx.SetErrorsOccurred();
            continue;
        }
        inc.pending.outputs[FileNameOf(path)] = size;
    }
    inc.memberStart.clear();
}

// Whether the bytes after the archive's last whole member are the start of
// one still being written: a member header whose data runs past the end of
// the file, or less than a header. Fills `memberName` when the header is there.
bool EndsInPartialMember(unzArchive* archive, int64_t lastEnd, char* memberName) {
    unzArchiveHeaderInfo header;
    if (unzGetArchiveHeaderInfo(archive, &header) != UNZ_OK || lastEnd <= 0 || lastEnd >= header.fileSize) return false;
    if (header.fileSize - lastEnd < static_cast<int64_t>(kLocalHeaderSize)) return true;
    unzMemberInfo info;
    int64_t position = -1;
    std::memset(memberName, 0, kMemberNameSize + 1);
    unzGetCurrentMemberInfo(archive, &info, &position, memberName, kMemberNameSize);
    return position == lastEnd;
}

}  // namespace

bool ArchiveStemOf(const std::string& path, std::string& archiveStem) {
    size_t slash = LastSeparatorAt(path);
    std::string name = slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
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
    int64_t size = file->Seek(0, SeekOrigin::End, error);
    return size > 0 ? size : 0;
}

int64_t ArchiveBytesBelow(FileSystem& fs, const std::string& szPath, int depth, FolderVisits& visits) {
    if (szPath.size() < 2 || depth > kMaxWalkDepth) return 0;
    std::vector<FolderEntry> entries;
    if (!fs.ListFolder(szPath, entries)) return 0;
    // Folders are counted once, as the walk enters them once.
    if (depth == 0 && !visits.Enter(ListedFolderId(entries))) return 0;
    int64_t bytes = 0;
    for (const FolderEntry& entry : entries) {
        std::string path = JoinPath(szPath, entry.name);
        if (entry.isFolder) {
            if (entry.name[0] != '.' && visits.Enter(entry.id)) bytes += ArchiveBytesBelow(fs, path, depth + 1, visits);
        } else if (entry.isArchive && HasDatExtension(entry.name, true) && depth + 1 <= kMaxWalkDepth) {
            bytes += ArchiveFileSize(fs, path);
        }
    }
    return bytes;
}

void FolderWalk::Enter(ThreadContext& ctx, int32_t walkThread, const std::string& path, int depth) {
    if (ctx.IsAborted()) return;
    if (path.size() < 2) {
        ctx.Log("Processing Thread[%d] ERROR Invalid szPath", walkThread);
        ctx.SetErrorsOccurred();
        return;
    }
    if (depth > kMaxWalkDepth) {
        ctx.Log("Processing Thread[%d] ERROR more than 8 nested search levels specified", walkThread);
        ctx.SetErrorsOccurred();
        return;
    }
    Folder folder{path, depth, {}, 0};
    const char* indent = ThreadContext::indentStrings[depth + 1];
    if (!ctx.fileSystem().ListFolder(path, folder.entries)) {
        // The messages below it are missing: the run must not report success.
        ctx.Log("Processing Thread[%d] %s ERROR cannot search Directory %s", walkThread, indent, path.c_str());
        ctx.SetErrorsOccurred();
        return;
    }
    // A device folder reached twice (two device paths for one folder) is walked once.
    if (depth == 0 && !ctx.EnterFolder(ListedFolderId(folder.entries))) {
        ctx.Log("Processing Thread[%d] %s Skipping Directory %s: already searched in this run", walkThread, indent,
                path.c_str());
        return;
    }
    ctx.Log("Processing Thread[%d] %s Searching Directory %s ...", walkThread, indent, path.c_str());
    open_.push_back(std::move(folder));
}

bool FolderWalk::Next(ThreadContext& ctx, int32_t walkThread, WalkArchive& found) {
    if (!started_) {
        started_ = true;
        Enter(ctx, walkThread, root_, rootDepth_);
    }
    while (!open_.empty()) {
        Folder& folder = open_.back();
        if (folder.next == folder.entries.size()) {
            ctx.Log("Processing Thread[%d] %s Closing Directory Search for %s", walkThread,
                    ThreadContext::indentStrings[folder.depth + 1], folder.path.c_str());
            open_.pop_back();
            continue;
        }
        const FolderEntry& entry = folder.entries[folder.next++];
        std::string path = JoinPath(folder.path, entry.name);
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
            if (!HasDatExtension(entry.name, true)) continue;
            // A pause takes effect between archives.
            ctx.WaitWhilePaused();
            if (ctx.IsAborted()) continue;
            found.path = std::move(path);
            found.level = depth + 1;
            found.sequence = found_++;
            return true;
        }
    }
    return false;
}

size_t DeviceWork::ArchivesFound() {
    std::lock_guard<std::mutex> lock(mutex_);
    return walk_.archivesFound();
}

void DeviceWork::ReportTail(ThreadContext& ctx, const PartialTail& tail, bool newest) {
    if (newest) {
        ctx.Log("Processing Thread[%d] %s Nugget File %s[%s] is still being written: left for the next run",
                tail.thread, ThreadContext::indentStrings[tail.level + 1], tail.archive.c_str(), tail.member.c_str());
        return;
    }
    if (tail.unopened) {
        // The same line as when the archive is not judged at all.
        ctx.Log("Processing Thread[%d] ERROR opening Nugget Archive File %s", tail.thread, tail.archive.c_str());
    } else {
        ctx.Log("Processing Thread[%d] ERROR Nugget File %s[%s] ends before the size its header gives", tail.thread,
                tail.archive.c_str(), tail.member.c_str());
    }
    ctx.SetErrorsOccurred();
    ++errors_;
    if (tail.sequence < archives_.size()) ++archives_[tail.sequence].errors;
}

void DeviceWork::FinishIfDone(ThreadContext& ctx) {
    if (finished_ || !walkEnded_.load(std::memory_order_relaxed) || inFlight_ > 0) return;
    finished_ = true;
    if (!ctx.collectReports) return;
    DeviceReport report{path_, errors_, {}};
    for (size_t i = 0; i < archives_.size(); ++i) {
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
        ++inFlight_;
        if (ctx.collectReports) {
            archives_.resize(found.sequence + 1);
            reported_.resize(found.sequence + 1, false);
        }
    }

    // Taken just as the run was stopped: not exported, so not reported either.
    const bool exporting = !ctx.IsAborted();
    const int64_t errorsBefore = ctx.errorCount;
    if (exporting) ExportArchive(ctx, found.path, found.level);
    ArchiveReport report = ctx.lastArchive;
    report.path = found.path;
    report.errors = ctx.errorCount - errorsBefore;
    PartialTail tail;
    bool partial = false;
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
    while (work.ExportNext(ctx)) {
    }
    return static_cast<int32_t>(work.ArchivesFound());
}

int ExportArchive(ThreadContext& ctx, const std::string& path, int level) {
    ctx.lastArchive = ArchiveReport{};
    if (ctx.IsAborted()) return 0;
    if (level > kMaxWalkDepth) {
        ctx.Log("Processing Thread[%d] ERROR more than 8 nested search levels specified", ctx.threadIndex);
        ctx.SetErrorsOccurred();
        return 0;
    }
    FileSystem& fs = ctx.fileSystem();
    if (!fs.Exists(path) || !HasDatExtension(path, false)) return 0;
    std::string archiveStem;
    if (!ArchiveStemOf(path, archiveStem)) {
        ctx.Log("Processing Thread[%d] ERROR invalid Nugget Archive File Name %s", ctx.threadIndex, path.c_str());
        ctx.SetErrorsOccurred();
        return 0;
    }
    int opened = UNZ_OK;
    char firstMember[kMemberNameSize + 1] = {};
    ctx.archive = unzOpen3(path.c_str(), fs, ctx.incremental ? &opened : nullptr, firstMember, kMemberNameSize,
                           ArchiveLogOf(ctx));
    if (ctx.archive == nullptr && opened == UNZ_UNFINISHED) {
        // A new archive whose first Nugget File is still being written: left
        // for the next run if the walk shows it is the device's newest.
        IncrementalProgress& inc = *ctx.incremental;
        inc.tailPending = true;
        inc.tailUnopened = true;
        inc.tailArchive = path;
        inc.tailMember = firstMember;
        inc.tailLevel = level;
        return 0;
    }
    if (ctx.archive == nullptr) {
        ctx.Log("Processing Thread[%d] ERROR opening Nugget Archive File %s", ctx.threadIndex, path.c_str());
        ctx.SetErrorsOccurred();
        return 0;
    }
    ctx.Log("Processing Thread[%d] %s Reading Nugget Archive File \"%s\" ...", ctx.threadIndex,
            ThreadContext::indentStrings[level], path.c_str());
    const char* indent = ThreadContext::indentStrings[level + 1];

    int64_t matched = 0;
    int64_t total = 0;
    int32_t nuggetFilesRead = 0;
    // Progress by compressed bytes: each member's as it is done, the rest
    // (headers, directory) when the archive is.
    const bool measured = ctx.collectReports || (ctx.engine != nullptr && ctx.engine->measureArchiveBytes);
    const int64_t archiveBytes = measured ? ArchiveFileSize(fs, path) : 0;
    const int64_t bytesBefore = ctx.archiveBytesDone;
    ctx.lastArchive.bytes = archiveBytes;
    auto noteCounts = [&] {
        ctx.lastArchive.messagesRead = total;
        ctx.lastArchive.messagesKept = matched;
        ctx.lastArchive.nuggetFiles = nuggetFilesRead;
    };
    char memberName[kMemberNameSize + 1];
    char headerBlock[kHeaderBlockSize];
    char host[kHostCapacity + 1];
    char* readBuffer = ctx.readBuffer.get();
    MemberSource source(ctx.archive);

    IncrementalProgress* inc = ctx.incremental.get();
    std::string archiveKey;
    const ArchiveSource* recordedSource = nullptr;
    bool replacedNoticed = false;
    bool resumed = false;  // Nugget Files of this archive were exported before
    bool givenUp = false;
    int64_t lastEnd = 0;
    if (inc != nullptr) {
        archiveKey = ArchiveKey(ctx, path);
        recordedSource = inc->state->Source(archiveKey);
    }

    for (;;) {
        ctx.ResetBuffers();
        std::memset(memberName, 0, sizeof memberName);
        unzMemberInfo info;
        int64_t position = -1;
        unzGetCurrentMemberInfo(ctx.archive, &info, &position, memberName, kMemberNameSize);

        MemberIdentity identity{position, info.compressedSize, info.uncompressedSize, info.crc};
        bool exported = false;  // read whole (or left out by the day filter): recorded as done
        if (inc != nullptr && unzHasCurrentMember(ctx.archive)) {
            lastEnd = position + static_cast<int64_t>(kLocalHeaderSize) + info.nameLength + info.extraLength +
                      info.compressedSize;
            if (const MemberIdentity* recorded = inc->state->Recorded(archiveKey, position)) {
                if (*recorded == identity) {
                    resumed = true;
                    goto nextMember;
                }
                if (!replacedNoticed) {
                    replacedNoticed = true;
                    ctx.Log("Processing Thread[%d] %s Nugget Archive File \"%s\" changed since the last run:"
                            " its changed Nugget Files are exported again",
                            ctx.threadIndex, indent, path.c_str());
                }
            }
            inc->memberStart.clear();
            if (ctx.outputFile != nullptr) inc->memberStart.emplace_back(ctx.outputPath, ctx.outputFileSize);
        }

        if (!unzHasCurrentMember(ctx.archive) || unzOpenCurrentMember(ctx.archive) != UNZ_OK) {
            ctx.Log("Processing Thread[%d] ERROR opening Nugget File %s[%s]", ctx.threadIndex, path.c_str(), memberName);
            ctx.SetErrorsOccurred();
        } else {
            NuggetFileHeader header;
            const char* failure = nullptr;
            if (unzReadCurrentMember(ctx.archive, headerBlock, kHeaderBlockSize) != static_cast<int>(kHeaderBlockSize)) {
                failure = "Processing Thread[%d] ERROR Reading Nugget File Header %s[%s]";
            } else if (!ParseNuggetFileHeader(headerBlock, header)) {
                failure = "Processing Thread[%d] ERROR invalid Nugget File Header %s[%s]";
            } else {
                uint32_t textLength = header.headerLength - static_cast<uint32_t>(kHeaderBlockSize);
                ctx.NoteReadBufferUse(textLength);
                if (textLength > 0 && unzReadCurrentMember(ctx.archive, readBuffer, textLength) != static_cast<int>(textLength))
                    failure = "Processing Thread[%d] ERROR Reading Nugget File Text Header %s[%s]";
            }
            if (failure != nullptr) {
                ctx.Log(failure, ctx.threadIndex, path.c_str(), memberName);
                unzCloseCurrentMember(ctx.archive);
                ctx.SetErrorsOccurred();
            } else if ((ctx.utcStart != 0 && static_cast<int64_t>(header.fileTime) < ctx.utcStart) ||
                       (ctx.utcEnd != 0 && static_cast<int64_t>(header.fileTime) > ctx.utcEnd)) {
                unzCloseCurrentMember(ctx.archive);
                exported = true;
            } else {
                ExtractHost(readBuffer, header.headerLength, host);
                RecordLayout layout = LayoutForVersion(header.version);
                ctx.formatter.SetSource(ctx.format, header.appName, host, archiveStem.c_str());
                uint64_t timeMs = 0;
                int32_t pri = 13;
                ++nuggetFilesRead;
                RecordView record;
                source.Reset();
                // An abort lets the Nugget File finish, unless the matcher is giving
                // up on its messages: then the rest could take minutes.
                const int64_t giveUpsBefore = ctx.regexGiveUps;
                for (uint64_t taken = 0;
                     taken < header.messageCount && !(ctx.regexGiveUps != giveUpsBefore && ctx.IsAborted()) &&
                     ctx.records.NextRecord(source, record);) {
                    ++taken;
                    ++total;
                    ++ctx.threadTotalMessages;
                    size_t textLength = 0;
                    const char* text = ParseRecord(record, layout, timeMs, textLength);
                    if (!ctx.window.Contains(static_cast<int64_t>(timeMs))) continue;
                    if (!ctx.MatchesRegexFilter(text, textLength)) continue;
                    ++matched;
                    ++ctx.threadMatchingMessages;
                    if (ctx.lineSink != nullptr) {
                        if (ctx.format == Syslog5424) ParseRecordPri(record, layout, pri);
                        size_t length = ctx.formatter.FormatSourceLine(ctx.messageBuffer, timeMs, pri, text, textLength);
                        ctx.WriteSinkLine(ctx.messageBuffer, length);
                        continue;
                    }
                    if (ctx.outputFile == nullptr) {
                        // A resumed archive goes on in the file its first run chose.
                        const char* openHost = host;
                        const char* openApp = header.appName;
                        if (recordedSource != nullptr && resumed) {
                            openHost = recordedSource->host.c_str();
                            openApp = recordedSource->appName.c_str();
                        }
                        recordedSource = nullptr;
                        int code = OpenOutputFile(ctx, openHost, openApp, archiveStem.c_str());
                        if (code == 0 && inc != nullptr && !NoteOutputOpened(ctx)) {
                            CutBackToCommitted(ctx);
                            unzCloseCurrentMember(ctx.archive);
                            unzCloseArchive(ctx.archive);
                            ctx.archive = nullptr;
                            return 0;
                        }
                        if (code == 0 && inc != nullptr)
                            inc->pending.sources[archiveKey] = ArchiveSource{openHost, openApp};
                        if (code != 0) {
                            if (code == ELOOP || code == ENXIO || code == EISDIR)
                                ctx.Log("Processing Thread[%d] ERROR Output File \"%s\" is a link, a folder or "
                                        "not a regular file: refused",
                                        ctx.threadIndex, ctx.outputPath.c_str());
                            // Lines of this archive not yet committed leave
                            // the output with the Nugget Files they belong to.
                            if (inc != nullptr) CutBackToCommitted(ctx);
                            unzCloseCurrentMember(ctx.archive);
                            unzCloseArchive(ctx.archive);
                            ctx.archive = nullptr;
                            ctx.Log("Processing Thread[%d] ERROR [(%d)%s] Opening Output File for archive\"%s\"",
                                    ctx.threadIndex, code, ErrorNumberText(code).c_str(), path.c_str());
                            ctx.SetErrorsOccurred();
                            noteCounts();
                            return 0;
                        }
                        ctx.Log("Processing Thread[%d] %s Opening Output File for archive \"%s\"", ctx.threadIndex,
                                indent, path.c_str());
                    }
                    if (ctx.format == Syslog5424) ParseRecordPri(record, layout, pri);
                    size_t length = ctx.formatter.FormatSourceLine(ctx.messageBuffer, timeMs, pri, text, textLength);
                    WriteOutputLine(ctx, ctx.messageBuffer, length);
                    if (inc != nullptr) {
                        inc->writtenSinceCommit += length + 1;
                        // Split at the size limit: the closed file's size is
                        // committed with the Nugget File that filled it, unless
                        // closing it lost lines: then the run stops as when a
                        // commit's write fails.
                        if (ctx.outputFile == nullptr && inc->outputLost) {
                            CutBackToCommitted(ctx);
                            StopRun(ctx);
                            unzCloseCurrentMember(ctx.archive);
                            unzCloseArchive(ctx.archive);
                            ctx.archive = nullptr;
                            noteCounts();
                            return 0;
                        }
                        if (ctx.outputFile == nullptr)
                            inc->pending.outputs[FileNameOf(ctx.outputPath)] = ctx.outputFileSize;
                    }
                }
                // A failed read or a wrong CRC-32 means messages were lost or
                // damaged: the run must not report success.
                const int closed = unzCloseCurrentMember(ctx.archive);
                const char* damage = nullptr;
                if (source.failed())
                    damage = "Processing Thread[%d] ERROR Reading Nugget File Records %s[%s]";
                else if (closed == UNZ_CRCERROR)
                    damage = "Processing Thread[%d] ERROR Nugget File CRC Mismatch %s[%s]";
                if (damage != nullptr) {
                    ctx.Log(damage, ctx.threadIndex, path.c_str(), memberName);
                    ctx.SetErrorsOccurred();
                    if (inc != nullptr) CutBackMember(ctx);
                } else {
                    exported = true;
                }
            }
        }
        if (inc != nullptr && exported) {
            inc->pending.members.emplace_back(archiveKey, identity);
            if (CommitDue(ctx) && !CommitProgress(ctx)) {
                givenUp = true;
                break;
            }
        }
    nextMember:
        if (measured) {
            ctx.archiveBytesDone = std::min(ctx.archiveBytesDone + int64_t{info.compressedSize}, bytesBefore + archiveBytes);
            ctx.PublishProgress(ctx.archiveBytesDone);
        }
        if (ctx.IsAborted() || unzGoToNextMember(ctx.archive) != UNZ_OK) break;
    }
    noteCounts();
    if (measured) {
        ctx.archiveBytesDone = bytesBefore + archiveBytes;
        ctx.PublishProgress(ctx.archiveBytesDone);
    }
    if (inc != nullptr && !givenUp) {
        if (!ctx.IsAborted() && EndsInPartialMember(ctx.archive, lastEnd, memberName)) {
            inc->tailPending = true;
            inc->tailArchive = path;
            inc->tailMember = memberName;
            inc->tailLevel = level;
        }
        CommitProgress(ctx);
    }

    ctx.Log("Processing Thread[%d] %s %" PRId64 " matching messages out of %" PRId64
            " messages total in %d in Archive File \"%s\"",
            ctx.threadIndex, indent, matched, total, nuggetFilesRead, path.c_str());
    CloseOutputFile(ctx);
    ctx.Log("Processing Thread[%d] %s Closing Output file for archive \"%s\" ...", ctx.threadIndex, indent,
            path.c_str());
    unzCloseArchive(ctx.archive);
    ctx.archive = nullptr;
    return 1;
}

}  // namespace zarn
