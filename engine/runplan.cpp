/*
 * Plans an export without running it. The devices are taken from the settings, or from the Locator
 * when none are given, and each device's archives are walked. For each archive, ArchivePlanner
 * reads only member headers and Nugget File headers, and the resulting PlanCounts are summed per
 * archive, per device and into the totals. When an incremental state is used, each Nugget File is
 * sorted into new, changed or exported before by comparing its recorded identity. Calibrate then
 * exports a small sample into memory to measure a rate, and Estimate turns that rate into a run
 * time.
 */
#include "engine/runplan.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>

#include "engine/databasekey.h"
#include "engine/devicewalk.h"
#include "engine/exportstate.h"
#include "engine/threadcontext.h"
#include "engine/zarnconverterutils.h"
#include "platform/filesystem.h"
#include "store/membersource.h"
#include "store/nuggetfile.h"
#include "store/unzarchive.h"

namespace zarn {

namespace {

// A run waits this long for its threads after the progress loop.
constexpr double kRunFixedSeconds = 1.0;
// Uncompressed bytes and time the calibration takes at most.
constexpr int64_t kCalibrationBytes = 4ll << 20;
// Calibration stops at whichever limit is reached first: 4 MiB uncompressed (4 << 20 bytes) or
// 0.03 s. Both limits are checked only between Nugget Files, so one large file can overshoot
// either.
constexpr double kCalibrationSeconds = 0.03;

// The devices a run would take: the caller's, or those the Locator finds.
std::vector<std::string> SelectDevices(ZARNConverterUtils& engine, const ExportSettings& settings) {
    // Devices given by the caller are returned as they are, and the Locator is not run.
    if (!settings.devices.empty()) return settings.devices;
    {
        // The shared list is emptied under its lock first, so that what is read back afterwards is
        // only what the Locator adds now.
        std::lock_guard<std::mutex> lock(engine.deviceListLock);
        engine.deviceList.clear();
    }
    // The Locator procedure is called directly on this thread, not started on the locator thread.
    LocatorThreadProc(&engine);
    std::lock_guard<std::mutex> lock(engine.deviceListLock);
    std::vector<std::string> found(engine.deviceList.begin(), engine.deviceList.end());
    // The list is emptied again after copying, so that the plan's devices are not left behind in
    // it.
    engine.deviceList.clear();
    return found;
}

// Reads the headers of one archive's members, and of each Nugget File the
// run would export its header block and text header: a few KiB inflated.
class ArchivePlanner {
public:
    ArchivePlanner(ThreadContext& ctx, const ExportSettings& settings, const ExportState* state)
        : ctx_(ctx), settings_(settings), state_(state) {}
    void Plan(PlanArchive& archive);

private:
    void PlanMember(unzArchive* handle, const std::string& stem, const std::string& key, PlanCounts& counts);
    int64_t OutputBytes(const NuggetFileHeader& header, const unzMemberInfo& info, const std::string& stem);

    ThreadContext& ctx_;
    const ExportSettings& settings_;
    // Null when the plan is not incremental or -clean is set; no Nugget File is then counted as
    // new, changed or exported before.
    const ExportState* state_;
    // Reused for every member to hold its text header plus a terminating zero.
    std::vector<char> textHeader_;
    // Host name from the latest text header, with one extra zero byte; PlanMember fills it before
    // OutputBytes reads it.
    char host_[kHostCapacity + 1] = {};
};

// Fills archive.counts. The archives count is set to 1 even when the archive is skipped, so every
// walked path counts as one archive.
void ArchivePlanner::Plan(PlanArchive& archive) {
    PlanCounts& counts = archive.counts;
    counts.archives = 1;
    FileSystem& fs = ctx_.fileSystem();
    std::string stem;
    // The walk hands over names without a dot too; the export skips them quietly.
    if (!fs.Exists(archive.path) || !HasDatExtension(archive.path, false)) return;
    // The size is taken before the stem check, so an archive with an invalid name still adds its
    // bytes.
    counts.archiveBytes = ArchiveFileSize(fs, archive.path);
    if (!ArchiveStemOf(archive.path, stem)) {
        ++counts.unreadable;
        return;
    }
    int opened = UNZ_OK;
    unzArchive* handle = unzOpen3(archive.path.c_str(), fs, &opened, nullptr, 0);
    // A null handle counts as unreadable, unless the run is incremental and unzOpen3 reported
    // UNZ_UNFINISHED through `opened`.
    if (handle == nullptr) {
        // An archive whose first Nugget File is still being written has nothing to export yet.
        if (!(settings_.incremental.enabled && opened == UNZ_UNFINISHED)) ++counts.unreadable;
        return;
    }
    // Streamed, so that reading a header inflates only its first block.
    unzSetWholeMemberLimit(handle, 0);
    // The do-while plans the member the archive starts on, then steps until unzGoToNextMember
    // stops returning UNZ_OK. An archive with no current member still gets one PlanMember call,
    // which counts it as unreadable.
    do {
        PlanMember(handle, stem, archive.key, counts);
    } while (unzGoToNextMember(handle) == UNZ_OK);
    unzCloseArchive(handle);
}

void ArchivePlanner::PlanMember(unzArchive* handle, const std::string& stem, const std::string& key,
                                PlanCounts& counts) {
    unzMemberInfo info;
    int64_t position = -1;
    // The position, together with the archive key, looks up what the state recorded for this
    // member.
    if (!unzHasCurrentMember(handle) || unzGetCurrentMemberInfo(handle, &info, &position, nullptr, 0) != UNZ_OK) {
        ++counts.unreadable;
        return;
    }
    bool changed = false;
    if (state_ != nullptr) {
        if (const MemberIdentity* recorded = state_->Recorded(key, position)) {
            // A record whose position, both sizes and CRC all match means the file was exported
            // before, and it is skipped before its header is read. A record that differs marks the
            // file as changed, and it is then planned like a new one.
            if (*recorded == MemberIdentity{position, info.compressedSize, info.uncompressedSize, info.crc}) {
                ++counts.exportedBefore;
                return;
            }
            changed = true;
        }
    }
    char block[kHeaderBlockSize];
    NuggetFileHeader header;
    // The fixed block must be read whole and must parse, else the file counts as unreadable. From
    // here on, every exit closes the member.
    if (unzOpenCurrentMember(handle) != UNZ_OK ||
        unzReadCurrentMember(handle, block, kHeaderBlockSize) != static_cast<int>(kHeaderBlockSize) ||
        !ParseNuggetFileHeader(block, header)) {
        unzCloseCurrentMember(handle);
        ++counts.unreadable;
        return;
    }
    const int64_t fileTime = static_cast<int64_t>(header.fileTime);
    // A zero utcStart or utcEnd leaves that side open, and both bounds are inclusive. For example,
    // with utcEnd 1000 a file time of 1000 is kept and 1001 counts in outsideDays.
    if ((settings_.utcStart != 0 && fileTime < settings_.utcStart) ||
        (settings_.utcEnd != 0 && fileTime > settings_.utcEnd)) {
        unzCloseCurrentMember(handle);
        ++counts.outsideDays;
        return;
    }
    // headerLength covers the fixed block and the text header together. For example,
    // kHeaderBlockSize + 300 leaves 300 bytes of text.
    const uint32_t textLength = header.headerLength - static_cast<uint32_t>(kHeaderBlockSize);
    // The extra zero byte keeps the text terminated even when its read is short.
    textHeader_.assign(textLength + 1, '\0');
    // An empty text header needs no read and still counts as read.
    const bool textRead = textLength == 0 ||
                          unzReadCurrentMember(handle, textHeader_.data(), textLength) == static_cast<int>(textLength);
    unzCloseCurrentMember(handle);
    if (!textRead) {
        ++counts.unreadable;
        return;
    }
    ExtractHost(textHeader_.data(), header.headerLength, host_);
    ++counts.nuggetFiles;
    counts.messages += static_cast<int64_t>(header.messageCount);
    counts.compressedBytes += info.compressedSize;
    counts.uncompressedBytes += info.uncompressedSize;
    // firstFileTime starts at the int64 maximum and lastFileTime at the minimum, so the first
    // counted file sets both.
    counts.firstFileTime = std::min(counts.firstFileTime, fileTime);
    counts.lastFileTime = std::max(counts.lastFileTime, fileTime);
    counts.estimatedOutputBytes += OutputBytes(header, info, stem);
    // With a state, a file with no record is new and one with a differing record is changed.
    if (state_ != nullptr) ++(changed ? counts.changedFiles : counts.newFiles);
}

// The records' bytes (all but the Nugget File's header), with each record's
// fixed fields replaced by the fields the format writes before the text.
int64_t ArchivePlanner::OutputBytes(const NuggetFileHeader& header, const unzMemberInfo& info,
                                    const std::string& stem) {
    // These are the uncompressed bytes after the header, floored at zero when the header claims
    // more than the member holds.
    const int64_t records = std::max<int64_t>(int64_t{info.uncompressedSize} - header.headerLength, 0);
    const int64_t messages = static_cast<int64_t>(header.messageCount);
    ctx_.formatter.SetSource(settings_.format, header.appName, host_, stem.c_str());
    // Formatting one line with empty text measures what the format writes before each message's
    // text. The file time in seconds is turned into milliseconds, and 13 is passed as the
    // priority.
    const size_t fields = ctx_.formatter.FormatSourceLine(ctx_.messageBuffer, uint64_t{header.fileTime} * 1000, 13, "", 0);
    // The growth per message is the formatted prefix minus the record's own fixed fields. For
    // example, 100000 record bytes, 1000 messages, a 60-byte prefix and a 16-byte text offset give
    // 100000 + 1000 × 44 = 144000.
    const int64_t perMessage =
        static_cast<int64_t>(fields) - static_cast<int64_t>(RecordTextOffset(LayoutForVersion(header.version)));
    // perMessage is negative when the prefix is shorter than the fixed fields, so the total is
    // floored at zero.
    return std::max<int64_t>(records + messages * perMessage, 0);
}

// Exports a sample of the Nugget Files to export into memory, on this
// thread, as a run's Processing Thread does: inflate, split, parse, format.
void Calibrate(ThreadContext& ctx, const ExportSettings& settings, const ExportState* state, RunPlan& plan) {
    Clock& clock = *ctx.engine->runClock;
    const auto start = clock.Now();
    auto budgetLeft = [&] {
        return plan.calibration.uncompressedBytes < kCalibrationBytes &&
               std::chrono::duration<double>(clock.Now() - start).count() < kCalibrationSeconds;
    };
    // Once the budget is spent, each remaining device's loop breaks at its first archive.
    for (const PlanDevice& device : plan.devices) {
        for (const PlanArchive& archive : device.archives) {
            if (!budgetLeft()) break;
            // Archives where the plan found nothing to export are not sampled.
            if (archive.counts.nuggetFiles == 0) continue;
            std::string stem;
            // The stem becomes the source name in formatted lines. An archive whose stem cannot be
            // found is skipped without being opened.
            unzArchive* handle = ArchiveStemOf(archive.path, stem)
                                     ? unzOpen3(archive.path.c_str(), ctx.fileSystem(), nullptr, nullptr, 0)
                                     : nullptr;
            if (handle == nullptr) continue;
            MemberSource source(handle);
            do {
                unzMemberInfo info;
                int64_t position = -1;
                if (unzGetCurrentMemberInfo(handle, &info, &position, nullptr, 0) != UNZ_OK) break;
                const MemberIdentity* recorded = state != nullptr ? state->Recorded(archive.key, position) : nullptr;
                // A `continue` in a do-while jumps to its condition, so the budget is still
                // checked and the next member taken. Files exported before are skipped here as
                // they are in planning.
                if (recorded != nullptr &&
                    *recorded == MemberIdentity{position, info.compressedSize, info.uncompressedSize, info.crc})
                    continue;
                char block[kHeaderBlockSize];
                NuggetFileHeader header;
                // The read buffer is cleared as far as the last file dirtied it, and the splitter
                // is reset, so records of one file cannot run into the next.
                ctx.ResetBuffers();
                if (unzOpenCurrentMember(handle) != UNZ_OK ||
                    unzReadCurrentMember(handle, block, kHeaderBlockSize) != static_cast<int>(kHeaderBlockSize) ||
                    !ParseNuggetFileHeader(block, header)) {
                    unzCloseCurrentMember(handle);
                    continue;
                }
                const uint32_t textLength = header.headerLength - static_cast<uint32_t>(kHeaderBlockSize);
                ctx.NoteReadBufferUse(textLength);
                if (textLength > 0 && unzReadCurrentMember(handle, ctx.readBuffer.get(), textLength) !=
                                          static_cast<int>(textLength)) {
                    unzCloseCurrentMember(handle);
                    continue;
                }
                char host[kHostCapacity + 1] = {};
                ExtractHost(ctx.readBuffer.get(), header.headerLength, host);
                ctx.formatter.SetSource(settings.format, header.appName, host, stem.c_str());
                const RecordLayout layout = LayoutForVersion(header.version);
                // Reset after the header and text header are read, so that records are split from
                // the data that follows them.
                source.Reset();
                RecordView record;
                uint64_t timeMs = 0;
                int32_t pri = 13;
                // At most messageCount records are formatted; a file whose records end early stops
                // when NextRecord returns false.
                for (uint64_t taken = 0; taken < header.messageCount && ctx.records.NextRecord(source, record); ++taken) {
                    size_t length = 0;
                    const char* text = ParseRecord(record, layout, timeMs, length);
                    // In other formats pri is not parsed, and keeps 13 or its last parsed value.
                    if (settings.format == Syslog5424) ParseRecordPri(record, layout, pri);
                    ctx.formatter.FormatSourceLine(ctx.messageBuffer, timeMs, pri, text, length);
                    ++plan.calibration.messages;
                }
                unzCloseCurrentMember(handle);
                ++plan.calibration.nuggetFiles;
                plan.calibration.uncompressedBytes += info.uncompressedSize;
            } while (budgetLeft() && unzGoToNextMember(handle) == UNZ_OK);
            unzCloseArchive(handle);
        }
    }
    // The elapsed time covers opening and header reads as well, so BytesPerSecond is per sampled
    // file, not only per formatted byte.
    plan.calibration.seconds = std::chrono::duration<double>(clock.Now() - start).count();
}

// Turns the calibrated single-thread rate into a run time, and writes the text that explains how.
void Estimate(const ExportSettings& settings, RunPlan& plan) {
    const PlanCalibration& c = plan.calibration;
    int64_t archivesToExport = 0;
    for (const PlanDevice& device : plan.devices) {
        for (const PlanArchive& archive : device.archives) archivesToExport += archive.counts.nuggetFiles > 0 ? 1 : 0;
    }
    // Each archive is exported whole by one thread.
    const int64_t cores = std::max<int64_t>(std::thread::hardware_concurrency(), 1);
    // The thread count is limited by the threads asked, the cores and the archives that have
    // something to export, and is never below 1. For example, 8 asked, 4 cores and 2 archives give
    // 2.
    const int64_t parallel = std::max<int64_t>(std::min<int64_t>({settings.threads, cores, archivesToExport}), 1);
    char text[512];
    // With no calibrated rate or nothing uncompressed to export, only the fixed time is left.
    if (c.BytesPerSecond() <= 0 || plan.totals.uncompressedBytes == 0) {
        plan.estimatedSeconds = kRunFixedSeconds;
        std::snprintf(text, sizeof text, "nothing to export: the run's fixed %.0f s", kRunFixedSeconds);
    } else {
        const double rate = c.BytesPerSecond() * static_cast<double>(parallel);
        // For example, 40 MiB/s on 4 threads is 160 MiB/s, so 800 MiB adds 5 s to the fixed 1 s.
        plan.estimatedSeconds = kRunFixedSeconds + static_cast<double>(plan.totals.uncompressedBytes) / rate;
        std::snprintf(text, sizeof text,
                      "calibration on this machine: %lld Nugget Files (%.1f MiB uncompressed) inflated, split and "
                      "formatted in %.3f s on one thread, %.0f MiB/s; times %lld parallel thread%s (of %d asked, "
                      "%lld cores, %lld archives), plus the run's fixed %.0f s; writing the output is not included",
                      static_cast<long long>(c.nuggetFiles), static_cast<double>(c.uncompressedBytes) / 1048576.0,
                      c.seconds, c.BytesPerSecond() / 1048576.0, static_cast<long long>(parallel),
                      parallel == 1 ? "" : "s", settings.threads, static_cast<long long>(cores),
                      static_cast<long long>(archivesToExport), kRunFixedSeconds);
    }
    // snprintf truncates at 512 bytes, so the stored text is at most 511 characters.
    plan.estimateBasis = text;
}

}  // namespace

// The times combine by min and max, so adding counts that hold no file (still at their sentinels)
// leaves them as they were.
void PlanCounts::Add(const PlanCounts& o) {
    archives += o.archives;
    archiveBytes += o.archiveBytes;
    nuggetFiles += o.nuggetFiles;
    messages += o.messages;
    compressedBytes += o.compressedBytes;
    uncompressedBytes += o.uncompressedBytes;
    estimatedOutputBytes += o.estimatedOutputBytes;
    firstFileTime = std::min(firstFileTime, o.firstFileTime);
    lastFileTime = std::max(lastFileTime, o.lastFileTime);
    outsideDays += o.outsideDays;
    unreadable += o.unreadable;
    newFiles += o.newFiles;
    changedFiles += o.changedFiles;
    exportedBefore += o.exportedBefore;
}

bool MakeRunPlan(ZARNConverterUtils& engine, RunPlan& plan, std::string& error) {
    // Resetting first means no count from an earlier plan survives, even when this one fails.
    plan = RunPlan{};
    const ExportSettings& settings = engine.run_.settings;
    // An incremental run goes on from the state its admission read; -clean starts afresh.
    const ExportState* state = settings.incremental.enabled && !settings.clean ? engine.CheckedState() : nullptr;
    plan.stateFound = state != nullptr;
    if (state != nullptr && state->PendingCommits())
        plan.stateNote = "the state's latest commits are not in its file yet (a run is using it, or ended without "
                         "closing it): Nugget Files they record count as new here";
    const std::vector<std::string> found = SelectDevices(engine, settings);
    // Counted before the shard filter, so it includes devices of every shard.
    plan.devicesFound = static_cast<int32_t>(found.size());
    const ShardSetting& shards = settings.shard;
    // One slot per shard, counting every device found, whichever shard it falls in.
    if (shards.enabled) plan.devicesPerShard.assign(shards.count, 0);
    // Emptied so that this walk starts with no folders recorded as entered.
    engine.run_.walkedFolders.Clear();
    // If the engine is not running, this context gets no incremental progress, so the plan never
    // commits to the state.
    ThreadContext ctx(&engine, 0);
    ArchivePlanner planner(ctx, settings, state);
    for (const std::string& path : found) {
        const int shard = shards.enabled ? ShardOf(DeviceKeyOf(path), shards.count) : -1;
        if (shard >= 0) ++plan.devicesPerShard[shard];
        // Devices of other shards are counted in devicesPerShard but are not walked.
        if (shards.enabled && shard != shards.index) continue;
        PlanDevice device{path, DeviceKeyOf(path), shard, {}, {}};
        FolderWalk walk(path, 0);
        WalkArchive archive;
        while (walk.Next(ctx, 0, archive)) {
            PlanArchive planned{archive.path, ArchiveKeyOf(path, archive.path), {}};
            planner.Plan(planned);
            device.counts.Add(planned.counts);
            device.archives.push_back(std::move(planned));
        }
        plan.totals.Add(device.counts);
        plan.devices.push_back(std::move(device));
    }
    // The abort is checked only after all devices are walked. A partly filled plan stays in `plan`
    // when false is returned.
    if (engine.aborted) {
        error = "the plan was interrupted";
        return false;
    }
    // Calibration comes after the walk because it samples only archives the walk found something
    // to export in.
    Calibrate(ctx, settings, state, plan);
    Estimate(settings, plan);
    return true;
}

}  // namespace zarn
