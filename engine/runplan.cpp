#include "engine/runplan.h"

#include <sqlite3.h>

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

using RecordedMembers = std::unordered_map<std::string, std::unordered_map<int64_t, MemberIdentity>>;

// `path` for a "file:" URI: every byte but letters, digits, "/" and "-._~" percent-encoded.
std::string UriPath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}

// What earlier incremental runs recorded, read without changing the state.
class RecordedState {
public:
    // False with `problem` set when a run could not go on from the state;
    // `note` says what the plan may miss.
    bool Read(const PlanSettings& settings, std::string& problem, std::string& note, bool& found);
    // Null when the Nugget File at `offset` of `key` was never exported.
    const MemberIdentity* Find(const std::string& key, int64_t offset) const {
        auto archive = members_.find(key);
        if (archive == members_.end()) return nullptr;
        auto member = archive->second.find(offset);
        return member == archive->second.end() ? nullptr : &member->second;
    }

private:
    RecordedMembers members_;
};

bool RecordedState::Read(const PlanSettings& settings, std::string& problem, std::string& note, bool& found) {
    uint64_t size = 0;
    int code = 0;
    found = FileSystem::Native().RegularFileSize(settings.statePath, size, code);
    if (!found) {
        if (code == EINVAL) problem = "the state " + settings.statePath + " is not a regular file";
        return code != EINVAL;
    }
    // Read as an immutable file: no lock, and no -wal or -shm file is made. A
    // run holding the state keeps its latest commits in the -wal file.
    uint64_t walSize = 0;
    if (FileSystem::Native().RegularFileSize(settings.statePath + "-wal", walSize, code) && walSize > 0)
        note = "the state's latest commits are not in its file yet (a run is using it, or ended without closing "
               "it): Nugget Files they record count as new here";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(("file:" + UriPath(settings.statePath) + "?immutable=1").c_str(), &db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        problem = "cannot read the state " + settings.statePath + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return false;
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(db, sqlite3_close);
    std::map<std::string, std::string> recorded;
    sqlite3_stmt* stmt = nullptr;
    auto text = [&](int column) {
        const unsigned char* t = sqlite3_column_text(stmt, column);
        return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt, column)))
                 : std::string();
    };
    if (sqlite3_prepare_v2(db, "SELECT name, value FROM settings", -1, &stmt, nullptr) != SQLITE_OK) {
        problem = std::string("cannot read the state ") + settings.statePath + ": " +
                  (sqlite3_errcode(db) == SQLITE_BUSY ? "in use by another run" : sqlite3_errmsg(db));
        return false;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) recorded[text(0)] = text(1);
    sqlite3_finalize(stmt);
    for (const auto& [name, value] : settings.stateSettings) {
        auto it = recorded.find(name);
        if (!recorded.empty() && (it == recorded.end() || it->second != value)) {
            problem = "the state " + settings.statePath + " belongs to other settings (" + name + " is " +
                      (it == recorded.end() ? std::string("not recorded") : it->second) + ", not " + value +
                      "): a run would refuse to start without -clean";
            return false;
        }
    }
    if (sqlite3_prepare_v2(db, "SELECT archive, offset, compressed, uncompressed, crc FROM nuggets", -1, &stmt,
                           nullptr) != SQLITE_OK) {
        problem = "cannot read the state " + settings.statePath + ": " + sqlite3_errmsg(db);
        return false;
    }
    // A state of an earlier version may keep its archives below another spelling of the data folder.
    const bool checkKeys = !recorded.empty() && recorded.count(kKeysSetting) == 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        if (checkKeys && !IsDatabaseKey(text(0))) {
            problem = "the state " + settings.statePath + " was made by an earlier version with -input below the "
                      "database's top folder (it records archive " + text(0) + "): a run would refuse to start without -clean";
            sqlite3_finalize(stmt);
            return false;
        }
        const int64_t offset = sqlite3_column_int64(stmt, 1);
        members_[text(0)][offset] = MemberIdentity{offset, static_cast<uint32_t>(sqlite3_column_int64(stmt, 2)),
                                                   static_cast<uint32_t>(sqlite3_column_int64(stmt, 3)),
                                                   static_cast<uint32_t>(sqlite3_column_int64(stmt, 4))};
    }
    sqlite3_finalize(stmt);
    return true;
}

// The devices a run would take: the caller's, or those the Locator finds.
std::vector<std::string> SelectDevices(ZARNConverterUtils& engine, const PlanSettings& settings) {
    if (!settings.devices.empty()) return settings.devices;
    {
        std::lock_guard<std::mutex> lock(engine.deviceListLock);
        engine.deviceList.clear();
    }
    engine.input = settings.input;
    LocatorThreadProc(&engine);
    std::lock_guard<std::mutex> lock(engine.deviceListLock);
    std::vector<std::string> found(engine.deviceList.begin(), engine.deviceList.end());
    engine.deviceList.clear();
    return found;
}

// Reads the headers of one archive's members, and of each Nugget File the
// run would export its header block and text header: a few KiB inflated.
class ArchivePlanner {
public:
    ArchivePlanner(ThreadContext& ctx, const PlanSettings& settings, const RecordedState* state)
        : ctx_(ctx), settings_(settings), state_(state) {}
    void Plan(PlanArchive& archive);

private:
    void PlanMember(unzArchive* handle, const std::string& stem, const std::string& key, PlanCounts& counts);
    int64_t OutputBytes(const NuggetFileHeader& header, const unzMemberInfo& info, const std::string& stem);

    ThreadContext& ctx_;
    const PlanSettings& settings_;
    const RecordedState* state_;
    std::vector<char> textHeader_;
    char host_[kHostCapacity + 1] = {};
};

void ArchivePlanner::Plan(PlanArchive& archive) {
    PlanCounts& counts = archive.counts;
    counts.archives = 1;
    FileSystem& fs = ctx_.fileSystem();
    std::string stem;
    // The walk hands over names without a dot too; the export skips them quietly.
    if (!fs.Exists(archive.path) || !HasDatExtension(archive.path, false)) return;
    counts.archiveBytes = ArchiveFileSize(fs, archive.path);
    if (!ArchiveStemOf(archive.path, stem)) {
        ++counts.unreadable;
        return;
    }
    int opened = UNZ_OK;
    unzArchive* handle = unzOpen3(archive.path.c_str(), fs, &opened, nullptr, 0);
    if (handle == nullptr) {
        // An archive whose first Nugget File is still being written has nothing to export yet.
        if (!(settings_.incremental && opened == UNZ_UNFINISHED)) ++counts.unreadable;
        return;
    }
    // Streamed, so that reading a header inflates only its first block.
    unzSetWholeMemberLimit(handle, 0);
    do {
        PlanMember(handle, stem, archive.key, counts);
    } while (unzGoToNextMember(handle) == UNZ_OK);
    unzCloseArchive(handle);
}

void ArchivePlanner::PlanMember(unzArchive* handle, const std::string& stem, const std::string& key,
                                PlanCounts& counts) {
    unzMemberInfo info;
    int64_t position = -1;
    if (!unzHasCurrentMember(handle) || unzGetCurrentMemberInfo(handle, &info, &position, nullptr, 0) != UNZ_OK) {
        ++counts.unreadable;
        return;
    }
    bool changed = false;
    if (state_ != nullptr) {
        if (const MemberIdentity* recorded = state_->Find(key, position)) {
            if (*recorded == MemberIdentity{position, info.compressedSize, info.uncompressedSize, info.crc}) {
                ++counts.exportedBefore;
                return;
            }
            changed = true;
        }
    }
    char block[kHeaderBlockSize];
    NuggetFileHeader header;
    if (unzOpenCurrentMember(handle) != UNZ_OK ||
        unzReadCurrentMember(handle, block, kHeaderBlockSize) != static_cast<int>(kHeaderBlockSize) ||
        !ParseNuggetFileHeader(block, header)) {
        unzCloseCurrentMember(handle);
        ++counts.unreadable;
        return;
    }
    const int64_t fileTime = static_cast<int64_t>(header.fileTime);
    if ((settings_.utcStart != 0 && fileTime < settings_.utcStart) ||
        (settings_.utcEnd != 0 && fileTime > settings_.utcEnd)) {
        unzCloseCurrentMember(handle);
        ++counts.outsideDays;
        return;
    }
    const uint32_t textLength = header.headerLength - static_cast<uint32_t>(kHeaderBlockSize);
    textHeader_.assign(textLength + 1, '\0');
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
    counts.firstFileTime = std::min(counts.firstFileTime, fileTime);
    counts.lastFileTime = std::max(counts.lastFileTime, fileTime);
    counts.estimatedOutputBytes += OutputBytes(header, info, stem);
    if (state_ != nullptr) ++(changed ? counts.changedFiles : counts.newFiles);
}

// The records' bytes (all but the Nugget File's header), with each record's
// fixed fields replaced by the fields the format writes before the text.
int64_t ArchivePlanner::OutputBytes(const NuggetFileHeader& header, const unzMemberInfo& info,
                                    const std::string& stem) {
    const int64_t records = std::max<int64_t>(int64_t{info.uncompressedSize} - header.headerLength, 0);
    const int64_t messages = static_cast<int64_t>(header.messageCount);
    ctx_.formatter.SetSource(settings_.format, header.appName, host_, stem.c_str());
    const size_t fields = ctx_.formatter.FormatSourceLine(ctx_.messageBuffer, uint64_t{header.fileTime} * 1000, 13, "", 0);
    const int64_t perMessage =
        static_cast<int64_t>(fields) - static_cast<int64_t>(RecordTextOffset(LayoutForVersion(header.version)));
    return std::max<int64_t>(records + messages * perMessage, 0);
}

// Exports a sample of the Nugget Files to export into memory, on this
// thread, as a run's Processing Thread does: inflate, split, parse, format.
void Calibrate(ThreadContext& ctx, const PlanSettings& settings, const RecordedState* state, RunPlan& plan) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    auto budgetLeft = [&] {
        return plan.calibration.uncompressedBytes < settings.calibrationBytes &&
               std::chrono::duration<double>(Clock::now() - start).count() < settings.calibrationSeconds;
    };
    for (const PlanDevice& device : plan.devices) {
        for (const PlanArchive& archive : device.archives) {
            if (!budgetLeft()) break;
            if (archive.counts.nuggetFiles == 0) continue;
            std::string stem;
            unzArchive* handle = ArchiveStemOf(archive.path, stem)
                                     ? unzOpen3(archive.path.c_str(), ctx.fileSystem(), nullptr, nullptr, 0)
                                     : nullptr;
            if (handle == nullptr) continue;
            MemberSource source(handle);
            do {
                unzMemberInfo info;
                int64_t position = -1;
                if (unzGetCurrentMemberInfo(handle, &info, &position, nullptr, 0) != UNZ_OK) break;
                const MemberIdentity* recorded = state != nullptr ? state->Find(archive.key, position) : nullptr;
                if (recorded != nullptr &&
                    *recorded == MemberIdentity{position, info.compressedSize, info.uncompressedSize, info.crc})
                    continue;
                char block[kHeaderBlockSize];
                NuggetFileHeader header;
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
                source.Reset();
                RecordView record;
                uint64_t timeMs = 0;
                int32_t pri = 13;
                for (uint64_t taken = 0; taken < header.messageCount && ctx.records.NextRecord(source, record); ++taken) {
                    size_t length = 0;
                    const char* text = ParseRecord(record, layout, timeMs, length);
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
    plan.calibration.seconds = std::chrono::duration<double>(Clock::now() - start).count();
}

void Estimate(const PlanSettings& settings, RunPlan& plan) {
    const PlanCalibration& c = plan.calibration;
    int64_t archivesToExport = 0;
    for (const PlanDevice& device : plan.devices) {
        for (const PlanArchive& archive : device.archives) archivesToExport += archive.counts.nuggetFiles > 0 ? 1 : 0;
    }
    // Each archive is exported whole by one thread.
    const int64_t cores = std::max<int64_t>(std::thread::hardware_concurrency(), 1);
    const int64_t parallel = std::max<int64_t>(std::min<int64_t>({settings.threads, cores, archivesToExport}), 1);
    char text[512];
    if (c.BytesPerSecond() <= 0 || plan.totals.uncompressedBytes == 0) {
        plan.estimatedSeconds = kRunFixedSeconds;
        std::snprintf(text, sizeof text, "nothing to export: the run's fixed %.0f s", kRunFixedSeconds);
    } else {
        const double rate = c.BytesPerSecond() * static_cast<double>(parallel);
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
    plan.estimateBasis = text;
}

}  // namespace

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

bool MakeRunPlan(ZARNConverterUtils& engine, const PlanSettings& settings, RunPlan& plan, std::string& error) {
    plan = RunPlan{};
    RecordedState recorded;
    const RecordedState* state = nullptr;
    if (settings.incremental) {
        if (recorded.Read(settings, plan.stateProblem, plan.stateNote, plan.stateFound)) state = &recorded;
    }
    const std::vector<std::string> found = SelectDevices(engine, settings);
    plan.devicesFound = static_cast<int32_t>(found.size());
    if (settings.shardOf && settings.shardCount > 0) plan.devicesPerShard.assign(settings.shardCount, 0);
    engine.walkedFolders.Clear();
    ThreadContext ctx(&engine, 0);
    ArchivePlanner planner(ctx, settings, state);
    for (const std::string& path : found) {
        const int shard = settings.shardOf ? settings.shardOf(path) : -1;
        if (shard >= 0 && shard < static_cast<int>(plan.devicesPerShard.size())) ++plan.devicesPerShard[shard];
        if (settings.deviceFilter && !settings.deviceFilter(path)) continue;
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
    if (engine.aborted) {
        error = "the plan was interrupted";
        return false;
    }
    Calibrate(ctx, settings, state, plan);
    Estimate(settings, plan);
    return true;
}

}  // namespace zarn
