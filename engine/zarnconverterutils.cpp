#include "engine/zarnconverterutils.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <regex>

#include "engine/databasekey.h"
#include "engine/exportstate.h"
#include "engine/threadcontext.h"
#include "output/outputfile.h"
#include "output/regexfilter.h"
#include "engine/devicewalk.h"
#include "platform/process.h"

namespace zarn {

namespace {

// Device-walk depth limits: the data-folder check looks five levels down for
// a year folder inside a device folder; the Locator eight levels for devices.
constexpr int kMaxCheckDepth = 5;
constexpr int kMaxLocateDepth = 8;
// Run logs of one second in one folder, at most.
constexpr int kMaxRunLogSuffix = 1000;

const char* const kWorkingTexts[2] = {"Please wait working...", " ..Please wait working ...."};

int64_t NowUtcSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

class SystemClock final : public RunClock {
public:
    int64_t Seconds() override { return NowUtcSeconds(); }
    void Sleep(int milliseconds) override { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
};

std::string FormatUtc(int64_t utcSeconds, const char* pattern) {
    time_t t = static_cast<time_t>(utcSeconds);
    struct tm fields {};
    gmtime_r(&t, &fields);
    char buffer[64];
    size_t n = std::strftime(buffer, sizeof buffer, pattern, &fields);
    return std::string(buffer, n);
}

// Whether `path` ends in a name that passes `test` after a separator: a bare
// name, a relative path of one level, is never a device or year folder.
bool LastNameIs(const std::string& path, bool (*test)(const char* name)) {
    return LastSeparatorAt(path) != std::string::npos && test(LastPathComponent(path).c_str());
}

bool FindDeviceLevel(ThreadContext& ctx, const std::string& szPath, int depth, FolderVisits& visits);
int32_t LocateDevices(ThreadContext& ctx, const std::string& szPath, int depth, FolderVisits& visits);

}  // namespace

RunClock& RunClock::System() {
    static SystemClock clock;
    return clock;
}

std::string RunLogFileStamp(int64_t utcSeconds) { return FormatUtc(utcSeconds, "%Y%m%dT%H%M%S"); }
std::string RunLogLineStamp(int64_t utcSeconds) { return FormatUtc(utcSeconds, "%Y%m%dT%H:%M:%S.000Z"); }

std::string DurationText(int64_t e) {
    int64_t days = e / 86400;
    int64_t hours = e / 3600 - days * 24;
    int64_t minutes = e / 60 - (e / 3600) * 60;
    int64_t seconds = e % 60;
    char buffer[96];
    if (days >= 1) {
        std::snprintf(buffer, sizeof buffer, "%" PRId64 " days,  %02" PRId64 " hours", days, hours);
    } else if (hours >= 1) {
        std::snprintf(buffer, sizeof buffer, "%02" PRId64 " hours, %02" PRId64 " minutes", hours, minutes);
    } else if (minutes >= 1) {
        std::snprintf(buffer, sizeof buffer, "%02" PRId64 " minutes, %02" PRId64 " seconds", minutes, seconds);
    } else {
        std::snprintf(buffer, sizeof buffer, "%02" PRId64 " seconds", seconds);
    }
    return buffer;
}

ZARNConverterUtils::ZARNConverterUtils(FileSystem& fileSystem) : fileSystem_(fileSystem) {}

ZARNConverterUtils::~ZARNConverterUtils() = default;

bool ZARNConverterUtils::IsDirectory(const std::string& path) { return fileSystem_.IsDirectory(path); }

bool ZARNConverterUtils::CompressesBeside() const {
    switch (compressionPlace) {
        case CompressionPlace::ProcessingThread: return false;
        case CompressionPlace::Beside: return true;
        default: break;
    }
    return threads < UsableProcessors();
}

bool ZARNConverterUtils::IsIpAddressName(const char* name) {
    if (name == nullptr) return false;
    // Compiled once, on first use; safe when several threads get here first.
    static const std::regex pattern("\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}", std::regex::ECMAScript);
    return std::regex_match(name, pattern);
}

bool ZARNConverterUtils::IsYearName(const char* name) {
    if (name == nullptr) return false;
    static const std::regex pattern("y[12][09][0-9][0-9]", std::regex::ECMAScript);
    return std::regex_match(name, pattern);
}

void ZARNConverterUtils::AddDevice(const std::string& path) {
    std::lock_guard<std::mutex> lock(deviceListLock);
    deviceList.push_back(path);
}

int32_t ZARNConverterUtils::GetDeviceCount() {
    std::lock_guard<std::mutex> lock(deviceListLock);
    return static_cast<int32_t>(deviceList.size());
}

void ZARNConverterUtils::SetErrorsOccurred() {
    if (!errorsOccurred.load(std::memory_order_relaxed)) errorsOccurred.store(true, std::memory_order_relaxed);
}

// ---- Run log and status texts ----

bool ZARNConverterUtils::OpenRunLog() {
    CloseRunLog();
    runLogPath.clear();
    const std::string& folder = runLogFolder.empty() ? output : runLogFolder;
    if (folder.empty()) return false;
    // Runs started in the same second into one folder get "_run2", "_run3", ...:
    // after the first one's name both byte by byte ('_' after '.') and where
    // a listing skips punctuation ('r' after the 'l' of "log").
    std::string stem = JoinPath(folder, "ZARNExportUtility-" + RunLogFileStamp(NowUtcSeconds()));
    for (int n = 1; n <= kMaxRunLogSuffix; ++n) {
        std::string path = n == 1 ? stem + ".log" : stem + "_run" + std::to_string(n) + ".log";
        // A link at the name, even one leading nowhere, takes the name too.
        if (fileSystem_.Exists(path) || fileSystem_.IsLink(path)) continue;
        runLog = fileSystem_.OpenLog(path);
        if (runLog != nullptr) {
            // Each line goes to the file in one write, or fails as a whole.
            std::setvbuf(runLog, nullptr, _IONBF, 0);
            runLogLineBroken_ = false;
            runLogPath = path;
            runLogCommitter.Start(fileSystem_, runLog);
            return true;
        }
        // Taken by another run since the check: try the next name.
        if (!fileSystem_.Exists(path) && !fileSystem_.IsLink(path)) return false;
    }
    return false;
}

void ZARNConverterUtils::CloseRunLog() {
    if (runLog == nullptr) return;
    std::fflush(runLog);
    // Stopping the committer commits the last lines; without it, commit them here.
    if (!runLogCommitter.Stop()) fileSystem_.SyncLog(runLog);
    std::fclose(runLog);
    runLog = nullptr;
}

namespace {

// Names from the disk may hold line breaks: shown escaped, they can neither
// split a run-log line nor forge one. Null when `text` holds none.
const char* WithoutLineBreaks(const char* text, std::string& escaped) {
    if (text == nullptr || std::strpbrk(text, "\r\n") == nullptr) return text;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\n') {
            escaped += "\\n";
        } else if (*p == '\r') {
            escaped += "\\r";
        } else {
            escaped += *p;
        }
    }
    return escaped.c_str();
}

}  // namespace

void ZARNConverterUtils::LogErrorText(ErrorKind kind, const char* text, bool toStatus) {
    std::string escaped;
    {
        // The first texts counted are the first error lines of the log.
        std::lock_guard<std::mutex> lock(errorLinesLock_);
        LogMessage(text, toStatus, true);
        outcome.Count(kind, WithoutLineBreaks(text, escaped));
    }
    SetErrorsOccurred();
}

void ZARNConverterUtils::LogMessage(const char* text, bool toStatus, bool toLog) {
    std::string escaped;
    text = WithoutLineBreaks(text, escaped);
    if (toStatus && statusCallback != nullptr && text != nullptr) statusCallback(text);
    if (toLog && runLog != nullptr) {
        std::string line = RunLogLineStamp(NowUtcSeconds()) + " " + (text != nullptr ? text : "") + "\n";
        // One write per line: the stream's own lock keeps lines of different
        // threads whole. A line that could not be written whole (a full disk)
        // is ended before the next, which never joins it.
        std::lock_guard<std::mutex> lock(runLogWriteLock_);
        if (runLogLineBroken_) line.insert(0, 1, '\n');
        const bool whole = std::fwrite(line.data(), 1, line.size(), runLog) == line.size() && std::fflush(runLog) == 0;
        runLogLineBroken_ = !whole;
        if (!whole) std::clearerr(runLog);
        // Committed at once, by the committer's thread: this one goes on.
        if (!runLogCommitter.Written()) fileSystem_.SyncLog(runLog);
    }
}

void ZARNConverterUtils::Report(To to, const char* format_, ...) {
    va_list args;
    va_start(args, format_);
    std::vsnprintf(messageBuffer, sizeof messageBuffer, format_, args);
    va_end(args);
    LogMessage(messageBuffer, to != To::Log, to != To::Status);
}

// ---- Regular expression check ----

bool ZARNConverterUtils::ValidateRegex(const std::string& text) {
    std::string errorText;
    if (CheckRegex(text, errorText)) return true;
    if (runLog != nullptr) Report(To::Log, "Invalid Regex: %s, Exception: %s", text.c_str(), errorText.c_str());
    return false;
}

// ---- Preview ----

void ZARNConverterUtils::SetPreviewCallback(PreviewCallback callback) {
    previewCallback = callback;
    previewOn_.store(callback != nullptr, std::memory_order_relaxed);
}

void ZARNConverterUtils::QueuePreviewLine(const char* line, size_t length) {
    if (!previewOn_.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(previewLock);
    if (previewLineCount < kMaxPreviewLines) {
        previewLines.emplace_back(line, length);
        ++previewLineCount;
    }
}

void ZARNConverterUtils::RequestAbort() {
    paused = false;
    aborted = true;
    Report(To::StatusAndLog, "Aborting processing, Please wait...");
    SetPreviewCallback(nullptr);
}

// ---- The run ----

struct ZARNConverterUtils::RunArguments {
    const std::string& input;
    const std::vector<std::string>& devices;
    const std::string& output;
    int32_t format;
    int64_t utcStart;
    int64_t utcEnd;
    const std::string& regexFilter;
    bool exclude;
    int32_t threads;
    bool clean;
    bool limit;
};

bool ZARNConverterUtils::RunExport(const std::string& input_, const std::vector<std::string>& devices,
                                   const std::string& output_, int32_t format_, int64_t utcStart_,
                                   int64_t utcEnd_, const std::string& regexFilter_, bool exclude_,
                                   int32_t threads_, bool clean, bool limit_) {
    const RunArguments run{input_, devices, output_, format_, utcStart_, utcEnd_, regexFilter_, exclude_, threads_, clean,
                           limit_};
    ResetRun(run);
    if (output_.empty()) return false;
    int64_t startTime = runClock->Seconds();
    TakeTargets(run);
    if (!StartRun(run)) return false;
    WriteSettingsBlock(run);
    if (!PrepareOutputFolder(clean)) return false;
    FindDevices(devices);
    if (totalDevices <= 0) {
        Report(To::Log, "%s", separatorLine);
        Report(To::StatusAndLog, "No ZARN Devices found to export");
        Report(To::Log, "%s", separatorLine);
    } else {
        ExportDevices(startTime);
    }
    EndRun();
    aborted = false;
    return true;
}

// Settings normalised, counters and results of the last run cleared.
void ZARNConverterUtils::ResetRun(const RunArguments& run) {
    regexFilter.clear();
    exclude = run.exclude;
    limit = run.limit;
    errorsOccurred = false;
    outcome.Clear();
    aborted = false;
    paused = false;
    totalMessages = 0;
    matchingMessages = 0;
    deviceReports.clear();
    outputFileReports.clear();
    totalArchiveBytes = 0;
    for (ThreadProgress& p : threadProgress) {
        p.archiveBytesDone.store(0, std::memory_order_relaxed);
        p.messagesRead.store(0, std::memory_order_relaxed);
    }
    utcStart = run.utcStart > 0 ? run.utcStart : 0;
    utcEnd = run.utcEnd > 0 ? run.utcEnd : 0;
    if (!run.regexFilter.empty() && ValidateRegex(run.regexFilter)) regexFilter = run.regexFilter;
    threads = run.threads > kMaxThreads ? kMaxThreads : run.threads;
    // Callers pass 1..64; anything below runs one thread rather than none.
    if (threads < 1) threads = 1;
}

// The folders of the run taken, the lists of the last run emptied.
void ZARNConverterUtils::TakeTargets(const RunArguments& run) {
    input = run.input;
    output = run.output;
    format = run.format;
    {
        std::lock_guard<std::mutex> lock(deviceListLock);
        deviceList.clear();
    }
    {
        std::lock_guard<std::mutex> lock(previewLock);
        previewLines.clear();
        previewLineCount = 0;
    }
    previewOn_.store(previewCallback != nullptr, std::memory_order_relaxed);
    walkedFolders.Clear();
    {
        std::lock_guard<std::mutex> lock(deviceListLock);
        sharedDevices.clear();
    }
}

// Checks the format folder, opens the state of an incremental run and the run
// log; false, with nothing written, when the run cannot start.
bool ZARNConverterUtils::StartRun(const RunArguments& run) {
    std::string problem;
    refusal.clear();
    if (!CheckFormatFolder(run.output, run.format, problem) || !LockOutputFolder(problem) ||
        !CheckForIncrementalState(run.clean, problem)) {
        outputLock_.reset();
        refusal = problem;
        LogMessage(problem.c_str(), true, false);
        return false;
    }
    running = true;
    exportState.reset();
    // An incremental run that cannot go on from its state refuses before it
    // writes anything; with clean it starts afresh after the cleaning.
    if ((incremental.enabled && !run.clean && !OpenExportState(false)) || !OpenRunLog()) {
        EndRun();
        return false;
    }
    return true;
}

// The settings as the caller gave them, before they were normalised.
void ZARNConverterUtils::WriteSettingsBlock(const RunArguments& run) {
    Report(To::Log, "%s", "");
    Report(To::Log, "%s", separatorLine);
    Report(To::StatusAndLog, "Starting Data Export...");
    Report(To::Log, "  input=%s", run.input.c_str());
    Report(To::Log, "  devices=%d", static_cast<int32_t>(run.devices.size()));
    Report(To::Log, "  output=%s", run.output.c_str());
    Report(To::Log, "  format=%s", FormatTag(run.format));
    Report(To::Log, "  utcStart=%" PRId64, run.utcStart);
    Report(To::Log, "  utcEnd=%" PRId64, run.utcEnd);
    Report(To::Log, "  regexFilter=%s", run.regexFilter.c_str());
    Report(To::Log, "  exclude=%s", run.exclude ? "TRUE" : "FALSE");
    Report(To::Log, "  threads=%d", run.threads);
    Report(To::Log, "  clean=%s", run.clean ? "TRUE" : "FALSE");
    Report(To::Log, "  limit=%s", run.limit ? "TRUE" : "FALSE");
    for (const std::string& line : extraSettings) Report(To::Log, "  %s", line.c_str());
    if (incremental.enabled) {
        Report(To::Log, "  incremental=TRUE");
        Report(To::Log, "  state=%s", StatePath().c_str());
    }
    Report(To::Log, "%s", separatorLine);
}

// Cleans the format folder when asked; an incremental run then opens its state
// afresh (after a cleaning) and cuts back what an interrupted run left. False,
// with the run ended, when the state refuses the run.
bool ZARNConverterUtils::PrepareOutputFolder(bool clean) {
    if (clean) CleanOutputFolder();
    if (!incremental.enabled) return true;
    bool opened = !clean || OpenExportState(true);
    if (!opened || !CutBackOutputFiles()) {
        std::snprintf(messageBuffer, sizeof messageBuffer, "%s", refusal.c_str());
        LogErrorText(opened ? ErrorKind::OutputCutBack : ErrorKind::State, messageBuffer, true);
        EndRun();
        return false;
    }
    if (compression != Compression::None) {
        for (const std::string& name : RepairCompressedFileStarts(fileSystem_, FormatFolderOf(output, format), compression))
            Report(To::Log, "Started compressed output file %s again: a run ended before its first member was whole",
                   name.c_str());
    }
    return true;
}

// The caller's devices, or those the Locator Thread finds; then the device
// filter, and the archive bytes for progress by bytes.
void ZARNConverterUtils::FindDevices(const std::vector<std::string>& devices) {
    Report(To::StatusAndLog, "Estimating the number of ZARN devices...");
    if (!devices.empty()) {
        {
            std::lock_guard<std::mutex> lock(deviceListLock);
            deviceList.assign(devices.begin(), devices.end());
        }
        totalDevices = GetDeviceCount();
    } else {
        totalDevices = 0;
        locatorThread = std::thread(LocatorThreadProc, this);
        locatorThread.join();
    }
    if (deviceFilter) {
        std::lock_guard<std::mutex> lock(deviceListLock);
        size_t found = deviceList.size();
        std::deque<std::string> kept;
        for (std::string& device : deviceList) {
            if (deviceFilter(device)) kept.push_back(std::move(device));
        }
        deviceList.swap(kept);
        totalDevices = static_cast<int32_t>(deviceList.size());
        Report(To::Log, "Device filter kept %d of %d ZARN Devices", totalDevices.load(), static_cast<int32_t>(found));
    }
    if (measureArchiveBytes) {
        std::vector<std::string> measured;
        {
            std::lock_guard<std::mutex> lock(deviceListLock);
            measured.assign(deviceList.begin(), deviceList.end());
        }
        // Over many devices (or a slow share) this walk takes a while: the
        // caller's events are handled between devices, so that an abort asked
        // for meanwhile ends it.
        FolderVisits visits;
        for (const std::string& device : measured) {
            Dispatch();
            if (aborted) break;
            totalArchiveBytes += ArchiveBytesBelow(fileSystem_, device, 0, visits);
        }
    }
}

// The Processing Threads from start to join, then the summary.
void ZARNConverterUtils::ExportDevices(int64_t startTime) {
    Report(To::StatusAndLog, "Starting Export of %d ZARN Devices...", totalDevices.load());
    StartWorkerThreads();
    MonitorProgress();
    WaitForWorkerThreads();
    {
        std::lock_guard<std::mutex> lock(deviceListLock);
        sharedDevices.clear();
    }
    running = false;
    // A clock set back during the run counts as no time passed.
    WriteSummary(std::max<int64_t>(runClock->Seconds() - startTime, 0));
}

void ZARNConverterUtils::WriteSummary(int64_t elapsed) {
    std::string duration = DurationText(elapsed);
    const bool errors = outcome.Errors() > 0;
    Report(To::Log, "%s", separatorLine);
    if (aborted) {
        Report(To::StatusAndLog,
               errors ? " Export Aborted after %d ZARN Devices in %s of processing, with ERRORS (See LogFile)"
                      : " Export Aborted after %d ZARN Devices in %s of processing",
               devicesTaken, duration.c_str());
    } else {
        // Less than a whole second: the messages count as one second's.
        int64_t eps = elapsed > 0 ? totalMessages / elapsed : totalMessages;
        Report(To::StatusAndLog,
               errors ? " Export of %d ZARN Devices Completed in %s, %" PRId64 " matching messages of %" PRId64
                        " messages total, %d EPS.  Some ERRORS Occurred (See LogFile)"
                      : " Export of %d ZARN Devices Completed in %s, %" PRId64 " matching messages of %" PRId64
                        " messages total, %d EPS",
               devicesTaken, duration.c_str(), matchingMessages, totalMessages, static_cast<int32_t>(eps));
    }
    Report(To::Log, "%s", separatorLine);
}

// What every ending of a started run shares: state and run log closed.
void ZARNConverterUtils::EndRun() {
    exportState.reset();
    CloseRunLog();
    outputLock_.reset();
    running = false;
}

bool ZARNConverterUtils::LockOutputFolder(std::string& problem) {
    outputLock_.reset();
    outputInUse = false;
    // Lines to a sink or a receiver write no format folder.
    if (lineSink != nullptr || destinationFactory) return true;
    // The output folder holds the format folder, which may not exist yet:
    // runs into one output folder take turns.
    int error = 0;
    int64_t holder = 0;
    outputLock_ = fileSystem_.LockFolder(output, error, holder);
    if (outputLock_) return true;
    if (error == EBUSY) {
        outputInUse = true;
        problem = "Output folder " + output + " is in use by another run" +
                  (holder > 0 ? ", process " + std::to_string(holder) : std::string()) + ": nothing exported";
        return false;
    }
    // A file system that keeps no locks: the run goes on without one. A
    // missing output folder is no one's: the run fails where it would write.
    if (error == ENOLCK || error == ENOSYS || error == EOPNOTSUPP || error == ENOENT) return true;
    problem = "Output folder " + output + " cannot be locked for this run (" + ErrorNumberText(error) +
              "): nothing exported";
    return false;
}

bool ZARNConverterUtils::CheckForIncrementalState(bool clean, std::string& problem) {
    if (incremental.enabled || clean || lineSink != nullptr || destinationFactory) return true;
    const std::string folder = FormatFolderOf(output, format);
    uint64_t size = 0;
    int code = 0;
    if (!fileSystem_.RegularFileSize(JoinPath(folder, kStateFileName), size, code)) return true;
    problem = "Output folder " + folder +
              " holds the state of an incremental export: only incremental runs with its settings add to it "
              "(-clean starts afresh): nothing exported";
    return false;
}

bool ZARNConverterUtils::HoldsNoLines(const std::string& path) {
    uint64_t size = 0;
    int code = 0;
    if (!fileSystem_.RegularFileSize(path, size, code)) return false;
    if (size == 0) return true;
    // A compressed file begins with a member of no lines, written before the
    // state records the file: that member, or a start of it, holds no line.
    std::vector<char> empty;
    if (!EmptyMember(compression, compressionLevel > 0 ? compressionLevel : CompressionDefaultLevel(compression), empty) ||
        size > empty.size())
        return false;
    std::unique_ptr<ReadableFile> file = fileSystem_.OpenShared(path, code);
    std::vector<char> bytes(static_cast<size_t>(size));
    return file && file->Read(bytes.data(), bytes.size(), code) == static_cast<int64_t>(size) &&
           std::equal(bytes.begin(), bytes.end(), empty.begin());
}

bool ZARNConverterUtils::CheckUnrecordedOutputs() {
    const std::string folder = FormatFolderOf(output, format);
    std::vector<FolderEntry> entries;
    if (!fileSystem_.ListFolder(folder, entries)) return true;
    const std::string stateName = kStateFileName;
    std::vector<std::string> unrecorded;
    for (const FolderEntry& entry : entries) {
        if (!entry.isArchive || entry.isLink || exportState->outputs().count(entry.name) != 0) continue;
        if (entry.name == stateName || entry.name == stateName + "-wal" || entry.name == stateName + "-shm" ||
            entry.name == stateName + "-journal")
            continue;
        // Made by a run that ended before its first line was committed.
        if (HoldsNoLines(JoinPath(folder, entry.name))) continue;
        unrecorded.push_back(entry.name);
    }
    if (unrecorded.empty()) return true;
    refusal = "output folder " + folder + " holds " + std::to_string(unrecorded.size()) +
              " output file(s) that the export state " + StatePath() + " does not record (" + unrecorded.front() +
              (unrecorded.size() > 1 ? ", ..." : "") +
              "): written without -incremental or with another state, their lines would be exported twice; "
              "use -clean to start afresh, or another output folder";
    exportState.reset();
    return false;
}

std::string ZARNConverterUtils::StatePath() const {
    return incremental.statePath.empty() ? JoinPath(FormatFolderOf(output, format), kStateFileName) : incremental.statePath;
}

namespace {

// Compression shapes the output files (their names and contents); it is
// recorded only when on, so that states from before it stay valid.
void AddCompressionSetting(std::vector<std::pair<std::string, std::string>>& settings, Compression compression) {
    settings.emplace_back("compression",
                          compression == Compression::None ? kUnsetSetting : CompressionName(compression));
}

}  // namespace

bool ZARNConverterUtils::OpenExportState(bool afresh) {
    std::string folder = FormatFolderOf(output, format);
    if (incremental.statePath.empty() && !fileSystem_.IsDirectory(folder)) fileSystem_.CreateFolder(folder);
    std::string path = StatePath();
    std::string error;
    exportState = ExportState::Open(fileSystem_, path, incremental.stateVfs.empty() ? nullptr : incremental.stateVfs.c_str(), error);
    if (!exportState) {
        refusal = "cannot open the export state " + path + ": " + error;
        return false;
    }
    if (afresh && !exportState->Reset(error)) {
        refusal = "cannot reset the export state " + path + ": " + error;
        exportState.reset();
        return false;
    }
    // The settings that shape the output; a state holds the output of one set.
    std::vector<std::pair<std::string, std::string>> settings = {
        {"format", FormatTag(format)},
        {"regexFilter", regexFilter},
        {"exclude", exclude ? "TRUE" : "FALSE"},
        {"utcStart", std::to_string(utcStart)},
        {"utcEnd", std::to_string(utcEnd)},
        {"limit", limit ? "TRUE" : "FALSE"},
    };
    AddCompressionSetting(settings, compression);
    settings.emplace_back(kKeysSetting, kDatabaseKeys);
    settings.insert(settings.end(), stateSettings.begin(), stateSettings.end());
    if (!exportState->AdoptDatabaseKeys(error) || !exportState->CheckSettings(settings, error)) {
        // Lines sent elsewhere leave no output folder to clean: another state starts afresh.
        const std::string afresh = destinationFactory ? "give another -state FILE to start afresh (every message is "
                                                        "sent again)"
                                                      : "use -clean to start afresh";
        refusal = exportState->Damaged() ? "the export state " + path + " is damaged (" + error + "); " + afresh
                                         : "the export state " + path + " belongs to other settings (" + error + "); " +
                                               afresh;
        exportState.reset();
        return false;
    }
    if (!exportState->Load(error)) {
        refusal = "cannot read the export state " + path + ": " + error;
        exportState.reset();
        return false;
    }
    return CheckRecordedOutputs() && CheckUnrecordedOutputs();
}

// Every output file the state records must hold at least its committed size.
bool ZARNConverterUtils::CheckRecordedOutputs() {
    std::string folder = FormatFolderOf(output, format);
    for (const auto& [name, committed] : exportState->outputs()) {
        std::string file = JoinPath(folder, name);
        uint64_t size = 0;
        int code = 0;
        if (!fileSystem_.RegularFileSize(file, size, code)) {
            refusal = "output file " + file + " is unreadable (" + ErrorNumberText(code) + "), but the export state records " +
                      std::to_string(committed) + " bytes in it; use -clean to start afresh";
        } else if (size < committed) {
            refusal = "output file " + file + " holds " + std::to_string(size) + " bytes, fewer than the " +
                      std::to_string(committed) + " the export state records; use -clean to start afresh";
        }
        if (!refusal.empty()) {
            exportState.reset();
            return false;
        }
    }
    return true;
}

bool ZARNConverterUtils::CutBackOutputFiles() {
    std::string folder = FormatFolderOf(output, format);
    for (const auto& [name, committed] : exportState->outputs()) {
        std::string file = JoinPath(folder, name);
        uint64_t size = 0;
        int code = 0;
        if (!fileSystem_.RegularFileSize(file, size, code) || size <= committed) continue;
        if (!fileSystem_.TruncateFile(file, committed, code)) {
            refusal = "cannot cut back output file " + file + " to its committed size (" + ErrorNumberText(code) + ")";
            return false;
        }
        Report(To::Log, "Cut back output file %s from %" PRIu64 " to %" PRIu64 " bytes: lines of an interrupted run",
                file.c_str(), size, committed);
    }
    return true;
}

void ZARNConverterUtils::StartWorkerThreads() {
    Report(To::Log, "Starting %d Worker threads", threads);
    for (int32_t i = 0; i < threads; ++i) {
        // Set before the thread starts: a thread without work clears it at once.
        workerRunning[i] = true;
        workerThreads[i] = std::thread(ProcessingThreadProc, this, i);
    }
    runningWorkers = threads;
}

void ZARNConverterUtils::ReportProgress() {
    if (progressCallback == nullptr) return;
    int32_t total = totalDevices > 0 ? totalDevices.load() : 1;
    progressCallback((threads - runningWorkers) * 20 / threads + devicesTaken * 80 / total);
}

void ZARNConverterUtils::Dispatch() {
    if (dispatchCallback != nullptr) dispatchCallback();
}

void ZARNConverterUtils::MonitorProgress() {
    int32_t pollCounter = 0;
    int textIndex = 0;
    bool togglePending = false;
    bool pauseShown = false;
    int32_t lastRemaining = -1;
    std::deque<std::string> handOver;

    for (;;) {
        if (runningWorkers <= 0) {
            std::lock_guard<std::mutex> lock(previewLock);
            if (previewLines.empty()) break;
        }
        int32_t remaining = GetDeviceCount();
        devicesTaken = totalDevices - remaining;
        int32_t shownRemaining = remaining + runningWorkers;
        ReportProgress();

        if (paused) {
            if (!(pauseShown && remaining == lastRemaining)) {
                Report(To::StatusAndLog, "Processing Paused on %d of %d ZARN Devices, %d Remaining", devicesTaken,
                       totalDevices.load(), shownRemaining);
                lastRemaining = remaining;
                pauseShown = true;
                pollCounter = 0;
            }
        } else if (remaining == lastRemaining && !pauseShown && !togglePending) {
            if (pollCounter++ > 20) {
                togglePending = true;
                textIndex = 1 - textIndex;
            }
        } else {
            // Refreshes that only move the dots are shown, not logged.
            Report(togglePending ? To::Status : To::StatusAndLog, "Processing %d of %d ZARN Devices, %d Remaining, %s",
                   devicesTaken, totalDevices.load(), shownRemaining, kWorkingTexts[textIndex]);
            lastRemaining = remaining;
            pauseShown = false;
            togglePending = false;
            pollCounter = 0;
        }

        // A full window: the next poll refreshes the status.
        if (!HandOverPreviewLines(handOver)) lastRemaining = -1;

        Dispatch();
        // The window may have switched the preview off (an abort does).
        previewOn_.store(previewCallback != nullptr, std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::milliseconds(kProgressPollMs));

        int32_t count = 0;
        for (int32_t i = 0; i < threads; ++i) count += workerRunning[i] ? 1 : 0;
        runningWorkers = count;
    }

    int32_t remaining = GetDeviceCount();
    devicesTaken = totalDevices - remaining;
    ReportProgress();
    Dispatch();
    handOver.clear();
}

bool ZARNConverterUtils::HandOverPreviewLines(std::deque<std::string>& handOver) {
    handOver.clear();
    bool exchanged = false;
    {
        std::lock_guard<std::mutex> lock(previewLock);
        if (!previewLines.empty()) {
            previewLines.swap(handOver);
            exchanged = true;
        }
    }
    if (!exchanged || handOver.empty()) return true;
    if (previewCallback == nullptr) {
        handOver.clear();
    } else if (!previewCallback(handOver)) {
        SetPreviewCallback(nullptr);
        Report(To::Log, "Preview callback window buffer has reached the max full limit");
        return false;
    }
    return true;
}

void ZARNConverterUtils::WaitForWorkerThreads() {
    Report(To::Log, "Waiting for %d Worker threads to finish", threads);
    Dispatch();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (int32_t i = 0; i < threads; ++i) {
        if (workerThreads[i].joinable()) workerThreads[i].join();
    }
    Report(To::StatusAndLog, "Worker threads finished");
}

// ---- Processing Threads ----

int ProcessingThreadProc(ZARNConverterUtils* engine, int32_t threadIndex) {
    if (engine == nullptr) return 1;
    ThreadContext ctx(engine, threadIndex);
    ctx.Log("Processing Thread[%d] Started", threadIndex);

    std::string errorText;
    if (!ctx.CompileFilter(errorText)) {
        ctx.Log("Processing Thread[%d] ABORTING... Invalid Regex: %s, Exception: %s", threadIndex,
                ctx.regexFilter.c_str(), errorText.c_str());
        engine->workerRunning[threadIndex] = false;
        return 0;
    }

    bool noWork = false;
    while (ctx.IsRunning() && !noWork && !ctx.IsAborted()) {
        ctx.WaitWhilePaused();
        // A device taken from the list is shared in the same holding of the
        // lock, so that a thread finding the list empty cannot miss it.
        std::shared_ptr<DeviceWork> own;
        std::shared_ptr<DeviceWork> help;
        {
            std::lock_guard<std::mutex> lock(engine->deviceListLock);
            std::deque<std::shared_ptr<DeviceWork>>& shared = engine->sharedDevices;
            if (!engine->deviceList.empty()) {
                std::string device = std::move(engine->deviceList.front());
                engine->deviceList.pop_front();
                // An empty path ends the thread as an empty list does.
                if (device.empty()) break;
                own = std::make_shared<DeviceWork>(std::move(device), 0, threadIndex);
                shared.push_back(own);
            } else {
                while (!shared.empty() && !shared.front()->Open()) shared.pop_front();
                if (!shared.empty()) help = shared.front();
            }
        }
        if (own != nullptr) {
            // Its own device to the end of the walk, aborted or not, so that
            // the walk's searches are closed.
            while (own->ExportNext(ctx)) {
            }
        } else if (help != nullptr) {
            // No device left to start: one archive of the oldest one still walked.
            help->ExportNext(ctx);
        } else {
            noWork = true;
        }
    }

    EndThreadExport(ctx);
    ctx.Log("Processing Thread[%d] Finished", threadIndex);
    engine->workerRunning[threadIndex] = false;
    {
        std::lock_guard<std::mutex> lock(engine->countersLock);
        engine->totalMessages += ctx.threadTotalMessages;
        engine->matchingMessages += ctx.threadMatchingMessages;
        if (ctx.collectReports) {
            for (DeviceReport& report : ctx.deviceReports) engine->deviceReports.push_back(std::move(report));
            for (auto& [path, report] : ctx.outputFileReports) engine->outputFileReports.push_back(report);
        }
    }
    return 0;
}

bool ZARNConverterUtils::CheckFormatFolder(const std::string& output_, int32_t format_, std::string& problem) {
    std::string folder = FormatFolderOf(output_, format_);
    if (fileSystem_.IsLink(folder)) {
        problem = "Output folder " + folder + " is a symbolic link: it is not followed, nothing exported";
        return false;
    }
    if (fileSystem_.Exists(folder) && !fileSystem_.IsDirectory(folder)) {
        problem = "Output folder " + folder + " is not a folder: nothing exported";
        return false;
    }
    return true;
}

// ---- Device discovery ----

bool ZARNConverterUtils::ValidateDataFolder(const std::string& path) {
    ThreadContext ctx(this, 0);
    FolderVisits visits;
    bool result = FindDeviceLevel(ctx, path, 0, visits);
    if (!result) LogMessage("Invalid ZARN Directory Selection", true, true);
    return result;
}

int LocatorThreadProc(ZARNConverterUtils* engine) {
    if (engine == nullptr) return 1;
    engine->LogMessage("Starting Locator Thread", false, true);
    ThreadContext ctx(engine, 0);
    ctx.Log("Locator Thread[%d] Started", ctx.threadIndex);
    FolderVisits visits;
    int32_t count = LocateDevices(ctx, engine->input, 0, visits);
    ctx.Log("Locator Thread[%d] Finished finding %d devices", ctx.threadIndex, count);
    engine->totalDevices = count;
    engine->LogMessage("Locator Thread Finished", false, true);
    return 0;
}

namespace {

// The data-folder check is not a run: its error lines are not counted.
bool FindDeviceLevel(ThreadContext& ctx, const std::string& szPath, int depth, FolderVisits& visits) {
    if (szPath.size() < 2) {
        ctx.Log("ERROR Invalid ZARN directory path specified");
        return false;
    }
    if (depth > kMaxCheckDepth) {
        ctx.Log("ERROR more than 4 nested search levels specified for ZARN directory to reach device level");
        return false;
    }
    if (LastNameIs(szPath, ZARNConverterUtils::IsYearName)) {
        std::string parent = szPath.substr(0, LastSeparatorAt(szPath));
        if (LastNameIs(parent, ZARNConverterUtils::IsIpAddressName) && depth >= 1) return true;
    }
    std::vector<FolderEntry> entries;
    if (!ctx.fileSystem().ListFolder(szPath, entries)) return false;
    if (depth == 0) visits.Enter(ListedFolderId(entries));
    const char* indent = ThreadContext::indentStrings[depth + 1];
    ctx.Log("Locator Thread[%d] %s Searching Directory %s ...", ctx.threadIndex, indent, szPath.c_str());
    bool result = false;
    for (const FolderEntry& entry : entries) {
        if (result) break;
        if (entry.isFolder && entry.name[0] != '.' && visits.Enter(entry.id))
            result = FindDeviceLevel(ctx, JoinPath(szPath, entry.name), depth + 1, visits);
    }
    ctx.Log("Locator Thread[%d] %s Closing Directory Search for %s", ctx.threadIndex, indent, szPath.c_str());
    return result;
}

int32_t LocateDevices(ThreadContext& ctx, const std::string& szPath, int depth, FolderVisits& visits) {
    if (szPath.size() < 2) {
        ctx.LogError(ErrorKind::Walk, "Locator Thread[%d] ERROR Invalid szPath", ctx.threadIndex);
        return 0;
    }
    if (depth > kMaxLocateDepth) {
        ctx.LogError(ErrorKind::Walk, "Locator Thread[%d] ERROR more than 8 nested search levels specified",
                     ctx.threadIndex);
        return 0;
    }
    if (LastNameIs(szPath, ZARNConverterUtils::IsIpAddressName)) {
        ctx.engine->AddDevice(szPath);
        return 1;
    }
    std::vector<FolderEntry> entries;
    const char* indent = ThreadContext::indentStrings[depth + 1];
    if (!ctx.fileSystem().ListFolder(szPath, entries)) {
        // Not an error: nothing says a device lies below it.
        ctx.Log("Locator Thread[%d] %s cannot search Directory %s", ctx.threadIndex, indent, szPath.c_str());
        return 0;
    }
    if (depth == 0) visits.Enter(ListedFolderId(entries));
    ctx.Log("Locator Thread[%d] %s Searching Directory %s ...", ctx.threadIndex, indent, szPath.c_str());
    int32_t count = 0;
    for (const FolderEntry& entry : entries) {
        if (!entry.isFolder || entry.name[0] == '.') continue;
        std::string path = JoinPath(szPath, entry.name);
        if (!visits.Enter(entry.id)) {
            ctx.Log("Locator Thread[%d] %s Skipping Directory %s: already searched in this run", ctx.threadIndex,
                    ThreadContext::indentStrings[std::min(depth + 2, 9)], path.c_str());
            continue;
        }
        count += LocateDevices(ctx, path, depth + 1, visits);
    }
    ctx.Log("Locator Thread[%d] %s Closing Directory Search for %s", ctx.threadIndex, indent, szPath.c_str());
    return count;
}

}  // namespace

// ---- Output folder cleaning ----

void ZARNConverterUtils::CleanOutputFolder() {
    std::string folder = FormatFolderOf(output, format);
    if (!IsDirectory(folder)) return;
    Report(To::StatusAndLog, "Cleaning Output Folder: %s...", folder.c_str());
    int32_t count = DeleteFolderContents(folder);
    Report(To::StatusAndLog, "Cleaned %d files in Output Folder: %s", count, folder.c_str());
}

int32_t ZARNConverterUtils::DeleteFolderContents(const std::string& folder) {
    return fileSystem_.DeleteFolderContents(folder);
}

}  // namespace zarn
