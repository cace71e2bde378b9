// The export of one archive: its Nugget Files one after another, their kept
// lines to the thread's destination, and in incremental runs the record of
// what was exported, committed together with the destination's lines.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "engine/archivelog.h"
#include "engine/databasekey.h"
#include "engine/devicewalk.h"
#include "engine/exportstate.h"
#include "engine/threadcontext.h"
#include "engine/zarnconverterutils.h"
#include "output/destination.h"
#include "platform/filesystem.h"
#include "store/membersource.h"
#include "store/nuggetfile.h"
#include "store/unzarchive.h"

namespace zarn {

namespace {

// Member names reach the run log cut to this many bytes.
constexpr size_t kMemberNameSize = 256;

// ---- Incremental runs ----

// Output that cannot be made durable, or a state that cannot be written,
// stops the run (a full disk fails every archive after it): the next run then
// goes on from the last commit, in the order one whole run would have taken.
void StopRun(ThreadContext& ctx) {
    ctx.LogError(ErrorKind::State,
                 "Processing Thread[%d] ERROR the export cannot be committed: the run stops, the next one goes on "
                 "from here",
                 ctx.threadIndex);
    ctx.engine->aborted = true;
}

// Takes every line written since the last commit out of the destination.
void CutBackToCommitted(ThreadContext& ctx) {
    ctx.destination->CutBack();
    ctx.incremental->pending.clear();
    ctx.incremental->deferred.clear();
    ctx.incremental->writtenSinceCommit = 0;
}

// Makes the lines written so far durable, then records them with the Nugget
// Files they hold in one transaction: a crash on either side of the commit
// leaves output and state that agree once the next run has cut the output
// back. False when it failed; the output is then cut back already.
bool CommitProgress(ThreadContext& ctx) {
    IncrementalProgress& inc = *ctx.incremental;
    OutputSizes sizes;
    if (!ctx.destination->Commit(sizes)) {
        CutBackToCommitted(ctx);
        StopRun(ctx);
        return false;
    }
    for (const auto& [name, size] : sizes) inc.pending.outputs[name] = size;
    const auto now = inc.clock->Now();
    const auto delay = ctx.destination->RecordDelay();
    const uint64_t generation = ctx.destination->Generation();
    // Lines acknowledged before a break were sent again and acknowledged
    // again just now: their wait starts over.
    for (IncrementalProgress::Deferred& d : inc.deferred) {
        if (d.generation != generation) d = {std::move(d.batch), now, generation};
    }
    inc.deferred.push_back({std::move(inc.pending), now, generation});
    inc.pending.clear();
    while (!inc.deferred.empty() && now - inc.deferred.front().acknowledged >= delay) {
        std::string error;
        const StateBatch& batch = inc.deferred.front().batch;
        if (!batch.empty() && !inc.state->Commit(batch, error)) {
            ctx.LogErrorDetail(ErrorKind::State, "Processing Thread[%d] ERROR Committing export state: %s",
                               ctx.threadIndex, error.c_str());
            CutBackToCommitted(ctx);
            StopRun(ctx);
            return false;
        }
        inc.deferred.pop_front();
        ctx.destination->Committed();
    }
    inc.writtenSinceCommit = 0;
    inc.lastCommit = now;
    return true;
}

bool CommitDue(const IncrementalProgress& inc) {
    return inc.writtenSinceCommit >= inc.commitBytes ||
           inc.clock->Now() - inc.lastCommit >= inc.commitInterval;
}

// Output files the destination opened: a file the state does not know yet is
// recorded at its opening size before a line goes into it, so that the next
// run can tell its committed lines from later ones.
bool RecordOpened(ThreadContext& ctx, const OutputSizes& opened) {
    IncrementalProgress& inc = *ctx.incremental;
    for (const auto& [name, size] : opened) {
        if (inc.state->outputs().count(name) != 0 || inc.registered.count(name) != 0) continue;
        StateBatch batch;
        batch.outputs[name] = size;
        std::string error;
        if (!inc.state->Commit(batch, error)) {
            ctx.LogErrorDetail(ErrorKind::State, "Processing Thread[%d] ERROR Committing export state: %s",
                               ctx.threadIndex, error.c_str());
            StopRun(ctx);
            return false;
        }
        inc.registered.insert(name);
    }
    return true;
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

void NoteTail(IncrementalProgress& inc, const std::string& path, const char* member, int level, bool unopened) {
    inc.tailPending = true;
    inc.tailUnopened = unopened;
    inc.tailArchive = path;
    inc.tailMember = member;
    inc.tailLevel = level;
}

// ---- One archive ----

// Whether `path` at `level` is an archive to export; fills its stem.
bool IsArchiveToExport(ThreadContext& ctx, const std::string& path, int level, std::string& stem) {
    if (level > kMaxWalkDepth) {
        ctx.LogError(ErrorKind::Walk, "Processing Thread[%d] ERROR more than 8 nested search levels specified",
                     ctx.threadIndex);
        return false;
    }
    if (!ctx.fileSystem().Exists(path) || !HasDatExtension(path, false)) return false;
    if (!ArchiveStemOf(path, stem)) {
        ctx.LogError(ErrorKind::ArchiveOpen, "Processing Thread[%d] ERROR invalid Nugget Archive File Name %s",
                     ctx.threadIndex, path.c_str());
        return false;
    }
    return true;
}

// The thread's open archive, closed when the export of it ends, however it ends.
class ArchiveGuard {
public:
    explicit ArchiveGuard(ThreadContext& ctx) : ctx_(ctx) {}
    ~ArchiveGuard() {
        if (ctx_.archive != nullptr) unzCloseArchive(ctx_.archive);
        ctx_.archive = nullptr;
    }
    ArchiveGuard(const ArchiveGuard&) = delete;
    ArchiveGuard& operator=(const ArchiveGuard&) = delete;

private:
    ThreadContext& ctx_;
};

bool OpenArchive(ThreadContext& ctx, const std::string& path, int level) {
    int opened = UNZ_OK;
    char firstMember[kMemberNameSize + 1] = {};
    ctx.archive = unzOpen3(path.c_str(), ctx.fileSystem(), ctx.incremental ? &opened : nullptr, firstMember,
                           kMemberNameSize, ArchiveLogOf(ctx));
    if (ctx.archive == nullptr && opened == UNZ_UNFINISHED) {
        // A new archive whose first Nugget File is still being written: left
        // for the next run if the walk shows it is the device's newest.
        NoteTail(*ctx.incremental, path, firstMember, level, true);
        return false;
    }
    if (ctx.archive == nullptr) {
        ctx.LogError(ErrorKind::ArchiveOpen, "Processing Thread[%d] ERROR opening Nugget Archive File %s",
                     ctx.threadIndex, path.c_str());
        return false;
    }
    return true;
}

class ArchiveExport {
public:
    ArchiveExport(ThreadContext& ctx, const std::string& path, int level, std::string stem);
    // 1 when the archive was walked to its end (or to an abort), 0 when it was given up.
    int Run();

private:
    struct Member {
        unzMemberInfo info{};
        int64_t position = -1;
        MemberIdentity identity;
    };
    enum class Outcome {
        Exported,  // read whole, or left out by the day filter: recorded as done
        Skipped,   // exported by an earlier run
        Failed,    // damaged or unreadable: left for the next run
        GivenUp,   // the archive cannot go on
    };

    Member Current();
    Outcome ExportMember(const Member& member);
    bool ReadHeader(NuggetFileHeader& header);
    bool OutsideDays(const NuggetFileHeader& header) const;
    Outcome ExportRecords(const NuggetFileHeader& header);
    bool WriteKept(const NuggetFileHeader& header, uint64_t timeMs, int32_t pri, const char* text, size_t length);
    bool OpenDestination(const NuggetFileHeader& header);
    Outcome CloseMember();
    bool RecordMember(const Member& member);
    void NoteBytes(const Member& member);
    void NoteNuggetFile(const Member& member, Outcome outcome);
    void NoteCounts();
    void Finish(bool givenUp);

    ThreadContext& ctx_;
    const std::string& path_;
    const int level_;
    const std::string stem_;
    const char* const indent_;
    IncrementalProgress* const inc_;
    MemberSource source_;

    int64_t matched_ = 0;
    int64_t total_ = 0;
    int32_t nuggetFiles_ = 0;
    bool outsideDays_ = false;  // the last Nugget File was left out by the day filter
    uint64_t refusedBefore_ = 0;  // the destination's refused lines when the Nugget File began
    std::vector<NuggetFileReport> nuggetFileList_;
    // Progress by compressed bytes: each member's as it is done, the rest
    // (headers, directory) when the archive is.
    bool measured_ = false;
    int64_t archiveBytes_ = 0;
    int64_t bytesBefore_ = 0;

    // Incremental runs and message ids: the archive's place in the database.
    std::string archiveKey_;
    const ArchiveSource* recordedSource_ = nullptr;
    bool replacedNoticed_ = false;
    bool resumed_ = false;  // Nugget Files of this archive were exported before
    int64_t lastEnd_ = 0;

    // Message ids: the offset of the Nugget File being exported.
    int64_t memberOffset_ = 0;

    char memberName_[kMemberNameSize + 1] = {};
    char headerBlock_[kHeaderBlockSize] = {};
    char host_[kHostCapacity + 1] = {};
};

ArchiveExport::ArchiveExport(ThreadContext& ctx, const std::string& path, int level, std::string stem)
    : ctx_(ctx), path_(path), level_(level), stem_(std::move(stem)),
      indent_(ThreadContext::indentStrings[level + 1]), inc_(ctx.incremental.get()), source_(ctx.archive) {
    measured_ = ctx.settings.collectReports || (ctx.engine != nullptr && ctx.settings.measureArchiveBytes);
    archiveBytes_ = measured_ ? ArchiveFileSize(ctx.fileSystem(), path) : 0;
    bytesBefore_ = ctx.archiveBytesDone;
    ctx.lastArchive.bytes = archiveBytes_;
    if (inc_ != nullptr || ctx.settings.messageIds) {
        // An archive's key in the state and in message ids: its place in the database.
        archiveKey_ = ArchiveKeyOf(DevicePathOf(path, level), path);
        if (inc_ != nullptr) recordedSource_ = inc_->state->Source(archiveKey_);
    }
}

int ArchiveExport::Run() {
    ctx_.Log("Processing Thread[%d] %s Reading Nugget Archive File \"%s\" ...", ctx_.threadIndex,
             ThreadContext::indentStrings[level_], path_.c_str());
    ctx_.archivePath = path_;
    ctx_.archiveLevel = level_;
    ctx_.destination->BeginArchive(path_, stem_);
    bool givenUp = false;
    for (;;) {
        ctx_.ResetBuffers();
        const Member member = Current();
        const Outcome outcome = ExportMember(member);
        if (outcome == Outcome::GivenUp) {
            NoteCounts();
            return 0;
        }
        if (outcome == Outcome::Exported && inc_ != nullptr && !RecordMember(member)) {
            givenUp = true;
            break;
        }
        NoteNuggetFile(member, outcome);
        NoteBytes(member);
        if (ctx_.IsAborted() || unzGoToNextMember(ctx_.archive) != UNZ_OK) break;
    }
    Finish(givenUp);
    return 1;
}

ArchiveExport::Member ArchiveExport::Current() {
    Member member;
    std::memset(memberName_, 0, sizeof memberName_);
    unzGetCurrentMemberInfo(ctx_.archive, &member.info, &member.position, memberName_, kMemberNameSize);
    member.identity = MemberIdentity{member.position, member.info.compressedSize, member.info.uncompressedSize,
                                     member.info.crc};
    return member;
}

ArchiveExport::Outcome ArchiveExport::ExportMember(const Member& member) {
    const bool present = unzHasCurrentMember(ctx_.archive);
    if (inc_ != nullptr && present) {
        lastEnd_ = member.position + static_cast<int64_t>(kLocalHeaderSize) + member.info.nameLength +
                   member.info.extraLength + member.info.compressedSize;
        if (const MemberIdentity* recorded = inc_->state->Recorded(archiveKey_, member.position)) {
            if (*recorded == member.identity) {
                resumed_ = true;
                return Outcome::Skipped;
            }
            if (!replacedNoticed_) {
                replacedNoticed_ = true;
                ctx_.Log("Processing Thread[%d] %s Nugget Archive File \"%s\" changed since the last run:"
                         " its changed Nugget Files are exported again",
                         ctx_.threadIndex, indent_, path_.c_str());
            }
        }
    }
    memberOffset_ = member.position;
    outsideDays_ = false;
    if (present) {
        ctx_.destination->BeginNuggetFile();
        refusedBefore_ = ctx_.destination->RefusedLines();
    }
    if (!present || unzOpenCurrentMember(ctx_.archive) != UNZ_OK) {
        ctx_.LogError(ErrorKind::NuggetFileOpen, "Processing Thread[%d] ERROR opening Nugget File %s[%s]",
                      ctx_.threadIndex, path_.c_str(), memberName_);
        return Outcome::Failed;
    }
    NuggetFileHeader header;
    if (!ReadHeader(header)) return Outcome::Failed;
    if (OutsideDays(header)) {
        outsideDays_ = true;
        unzCloseCurrentMember(ctx_.archive);
        return Outcome::Exported;
    }
    return ExportRecords(header);
}

bool ArchiveExport::ReadHeader(NuggetFileHeader& header) {
    const char* failure = nullptr;
    if (unzReadCurrentMember(ctx_.archive, headerBlock_, kHeaderBlockSize) != static_cast<int>(kHeaderBlockSize)) {
        failure = "Processing Thread[%d] ERROR Reading Nugget File Header %s[%s]";
    } else if (!ParseNuggetFileHeader(headerBlock_, header)) {
        failure = "Processing Thread[%d] ERROR invalid Nugget File Header %s[%s]";
    } else {
        uint32_t textLength = header.headerLength - static_cast<uint32_t>(kHeaderBlockSize);
        ctx_.NoteReadBufferUse(textLength);
        if (textLength > 0 &&
            unzReadCurrentMember(ctx_.archive, ctx_.readBuffer.get(), textLength) != static_cast<int>(textLength))
            failure = "Processing Thread[%d] ERROR Reading Nugget File Text Header %s[%s]";
    }
    if (failure == nullptr) return true;
    ctx_.LogError(ErrorKind::NuggetFileOpen, failure, ctx_.threadIndex, path_.c_str(), memberName_);
    unzCloseCurrentMember(ctx_.archive);
    return false;
}

bool ArchiveExport::OutsideDays(const NuggetFileHeader& header) const {
    const int64_t fileTime = static_cast<int64_t>(header.fileTime);
    return (ctx_.settings.utcStart != 0 && fileTime < ctx_.settings.utcStart) || (ctx_.settings.utcEnd != 0 && fileTime > ctx_.settings.utcEnd);
}

ArchiveExport::Outcome ArchiveExport::ExportRecords(const NuggetFileHeader& header) {
    ExtractHost(ctx_.readBuffer.get(), header.headerLength, host_);
    const RecordLayout layout = LayoutForVersion(header.version);
    ctx_.formatter.SetSource(ctx_.format, header.appName, host_, stem_.c_str());
    if (ctx_.settings.messageIds) ctx_.formatter.SetMessageIdSource(archiveKey_, memberOffset_);
    uint64_t timeMs = 0;
    int32_t pri = 13;
    ++nuggetFiles_;
    RecordView record;
    source_.Reset();
    // An abort lets the Nugget File finish, unless the matcher is giving up
    // on its messages: then the rest could take minutes.
    const int64_t giveUpsBefore = ctx_.regexGiveUps;
    for (uint64_t taken = 0; taken < header.messageCount &&
                             !(ctx_.regexGiveUps != giveUpsBefore && ctx_.IsAborted()) &&
                             ctx_.records.NextRecord(source_, record);) {
        ++taken;
        ++total_;
        ++ctx_.threadTotalMessages;
        size_t textLength = 0;
        const char* text = ParseRecord(record, layout, timeMs, textLength);
        if (!ctx_.settings.window.Contains(static_cast<int64_t>(timeMs))) continue;
        if (!ctx_.MatchesRegexFilter(text, textLength)) continue;
        ++matched_;
        ++ctx_.threadMatchingMessages;
        if (ctx_.format == Syslog5424) ParseRecordPri(record, layout, pri);
        if (ctx_.settings.messageIds) ctx_.formatter.SetRecordNumber(taken);
        if (!WriteKept(header, timeMs, pri, text, textLength)) {
            unzCloseCurrentMember(ctx_.archive);
            return Outcome::GivenUp;
        }
    }
    return CloseMember();
}

bool ArchiveExport::WriteKept(const NuggetFileHeader& header, uint64_t timeMs, int32_t pri, const char* text,
                              size_t textLength) {
    if (!ctx_.destination->IsOpen() && !OpenDestination(header)) return false;
    const size_t length = ctx_.formatter.FormatSourceLine(ctx_.messageBuffer, timeMs, pri, text, textLength);
    const bool whole = ctx_.destination->WriteLine(ctx_.messageBuffer, length);
    if (inc_ == nullptr) return true;
    inc_->writtenSinceCommit += length + 1;
    if (whole) return true;
    CutBackToCommitted(ctx_);
    StopRun(ctx_);
    return false;
}

bool ArchiveExport::OpenDestination(const NuggetFileHeader& header) {
    // A resumed archive goes on in the file its first run chose.
    ArchiveSource source{host_, header.appName};
    if (recordedSource_ != nullptr && resumed_) source = *recordedSource_;
    recordedSource_ = nullptr;
    OutputSizes opened;
    if (!ctx_.destination->Open(source.host.c_str(), source.appName.c_str(), opened)) {
        // Lines of this archive not yet committed leave the output with the
        // Nugget Files they belong to.
        if (inc_ != nullptr) CutBackToCommitted(ctx_);
        return false;
    }
    if (inc_ == nullptr) return true;
    if (!RecordOpened(ctx_, opened)) {
        CutBackToCommitted(ctx_);
        return false;
    }
    inc_->pending.sources[archiveKey_] = std::move(source);
    return true;
}

// A failed read or a wrong CRC-32 means messages were lost or damaged: the
// run must not report success, and in incremental runs the Nugget File's
// lines leave the output again, so that the next run exports it once, whole.
ArchiveExport::Outcome ArchiveExport::CloseMember() {
    const int closed = unzCloseCurrentMember(ctx_.archive);
    // A line the destination could not carry (reported there) leaves the
    // Nugget File incomplete where it went, as a failed read does.
    const bool refused = ctx_.destination->RefusedLines() != refusedBefore_;
    if (source_.failed()) {
        ctx_.LogError(ErrorKind::RecordRead, "Processing Thread[%d] ERROR Reading Nugget File Records %s[%s]",
                      ctx_.threadIndex, path_.c_str(), memberName_);
    } else if (closed == UNZ_CRCERROR) {
        ctx_.LogError(ErrorKind::CrcMismatch, "Processing Thread[%d] ERROR Nugget File CRC Mismatch %s[%s]",
                      ctx_.threadIndex, path_.c_str(), memberName_);
    } else if (!refused) {
        return Outcome::Exported;
    }
    if (inc_ != nullptr) ctx_.destination->CutBackNuggetFile();
    return Outcome::Failed;
}

bool ArchiveExport::RecordMember(const Member& member) {
    inc_->pending.members.emplace_back(archiveKey_, member.identity);
    return !CommitDue(*inc_) || CommitProgress(ctx_);
}

void ArchiveExport::NoteBytes(const Member& member) {
    if (!measured_) return;
    ctx_.archiveBytesDone =
        std::min(ctx_.archiveBytesDone + int64_t{member.info.compressedSize}, bytesBefore_ + archiveBytes_);
    ctx_.PublishProgress(ctx_.archiveBytesDone);
}

void ArchiveExport::NoteNuggetFile(const Member& member, Outcome outcome) {
    if (!ctx_.settings.collectReports || member.position < 0 || outcome == Outcome::Skipped) return;
    using Status = NuggetFileReport::Status;
    const Status status = outcome == Outcome::Failed ? Status::Failed
                          : outsideDays_              ? Status::OutsideDays
                                                      : Status::Exported;
    nuggetFileList_.push_back(NuggetFileReport{member.position, member.info.compressedSize,
                                               member.info.uncompressedSize, member.info.crc, status});
}

void ArchiveExport::NoteCounts() {
    ctx_.lastArchive.nuggetFileList = std::move(nuggetFileList_);
    ctx_.lastArchive.messagesRead = total_;
    ctx_.lastArchive.messagesKept = matched_;
    ctx_.lastArchive.nuggetFiles = nuggetFiles_;
}

void ArchiveExport::Finish(bool givenUp) {
    NoteCounts();
    if (measured_) {
        ctx_.archiveBytesDone = bytesBefore_ + archiveBytes_;
        ctx_.PublishProgress(ctx_.archiveBytesDone);
    }
    if (inc_ != nullptr && !givenUp) {
        if (!ctx_.IsAborted() && EndsInPartialMember(ctx_.archive, lastEnd_, memberName_))
            NoteTail(*inc_, path_, memberName_, level_, false);
        // Many small archives share a commit: it comes on the same budget of
        // bytes and time as within one, and at the thread's end.
        if (CommitDue(*inc_)) CommitProgress(ctx_);
    }
    ctx_.Log("Processing Thread[%d] %s %" PRId64 " matching messages out of %" PRId64
             " messages total in %d in Archive File \"%s\"",
             ctx_.threadIndex, indent_, matched_, total_, nuggetFiles_, path_.c_str());
    ctx_.destination->EndArchive();
    ctx_.Log("Processing Thread[%d] %s Closing Output file for archive \"%s\" ...", ctx_.threadIndex, indent_,
             path_.c_str());
}

}  // namespace

void RecordDeferredCommits(ThreadContext& ctx) {
    if (!ctx.incremental) return;
    IncrementalProgress& inc = *ctx.incremental;
    // The check below commits nothing new; it adds an empty batch, which
    // need not be waited for.
    auto waiting = [&inc] {
        return std::any_of(inc.deferred.begin(), inc.deferred.end(),
                           [](const IncrementalProgress::Deferred& d) { return !d.batch.empty(); });
    };
    while (waiting()) {
        const auto due = inc.deferred.front().acknowledged + ctx.destination->RecordDelay();
        const auto now = inc.clock->Now();
        if (due > now) inc.clock->SleepFor(due - now);
        // A commit of nothing new: the connection is checked once more.
        if (!CommitProgress(ctx)) return;
    }
}

void EndThreadExport(ThreadContext& ctx) {
    if (ctx.incremental) {
        CommitProgress(ctx);
        RecordDeferredCommits(ctx);
    }
    ctx.destination->Close();
}

int ExportArchive(ThreadContext& ctx, const std::string& path, int level) {
    ctx.lastArchive = ArchiveReport{};
    if (ctx.IsAborted()) return 0;
    std::string stem;
    if (!IsArchiveToExport(ctx, path, level, stem)) return 0;
    ArchiveGuard guard(ctx);
    if (!OpenArchive(ctx, path, level)) return 0;
    return ArchiveExport(ctx, path, level, std::move(stem)).Run();
}

}  // namespace zarn
