#include "engine/zarnconverterutils.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <regex>

#include "engine/databasekey.h"
#include "engine/exportstate.h"
#include "engine/threadcontext.h"
#include "output/compressingdestination.h"
#include "output/outputfile.h"
#include "output/regexfilter.h"
#include "engine/devicewalk.h"
#include "output/forwarddestination.h"
#include "platform/civiltime.h"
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

// Whether `path` ends in a name that passes `test` after a separator: a bare
// name, a relative path of one level, is never a device or year folder.
bool LastNameIs(const std::string& path, bool (*test)(const char* name)) {
    return LastSeparatorAt(path) != std::string::npos && test(LastPathComponent(path).c_str());
}

bool FindDeviceLevel(ThreadContext& ctx, const std::string& szPath, int depth, FolderVisits& visits);
int32_t LocateDevices(ThreadContext& ctx, const std::string& szPath, int depth, FolderVisits& visits);

}  // namespace

std::string RunLogFileStamp(int64_t utcSeconds) { return UtcText(utcSeconds, "%Y%m%dT%H%M%S"); }
std::string RunLogLineStamp(int64_t utcSeconds) { return UtcText(utcSeconds, "%Y%m%dT%H:%M:%S.000Z"); }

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

namespace {

// The window's plain-function callbacks as an observer.
class CallbackObserver final : public RunObserver {
public:
    explicit CallbackObserver(ZARNConverterUtils& engine) : engine_(engine) {}
    void OnStatus(const char* text) override {
        if (engine_.statusCallback != nullptr) engine_.statusCallback(text);
    }
    void OnProgress(int32_t percent) override {
        if (engine_.progressCallback != nullptr) engine_.progressCallback(percent);
    }
    void OnDispatch() override {
        if (engine_.dispatchCallback != nullptr) engine_.dispatchCallback();
    }

private:
    ZARNConverterUtils& engine_;
};

}  // namespace

ZARNConverterUtils::ZARNConverterUtils(FileSystem& fileSystem)
    : fileSystem_(fileSystem), callbacks_(std::make_unique<CallbackObserver>(*this)) {}

RunObserver& ZARNConverterUtils::Observer() { return observer != nullptr ? *observer : *callbacks_; }

ZARNConverterUtils::~ZARNConverterUtils() = default;

bool ZARNConverterUtils::IsDirectory(const std::string& path) { return fileSystem_.IsDirectory(path); }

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

int32_t ZARNConverterUtils::RunningThreads() const {
    int32_t count = 0;
    for (int32_t i = 0; i < run_.settings.threads; ++i) count += run_.workerRunning[i] ? 1 : 0;
    return count;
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
    run_.results.runLogPath.clear();
    const std::string& folder = settings.runLogFolder.empty() ? settings.output : settings.runLogFolder;
    if (folder.empty()) return false;
    // Runs started in the same second into one folder get "_run2", "_run3", ...:
    // after the first one's name both byte by byte ('_' after '.') and where
    // a listing skips punctuation ('r' after the 'l' of "log").
    std::string stem = JoinPath(folder, "ZARNExportUtility-" + RunLogFileStamp(runClock->UtcSeconds()));
    for (int n = 1; n <= kMaxRunLogSuffix; ++n) {
        std::string path = n == 1 ? stem + ".log" : stem + "_run" + std::to_string(n) + ".log";
        // A link at the name, even one leading nowhere, takes the name too.
        if (fileSystem_.Exists(path) || fileSystem_.IsLink(path)) continue;
        run_.runLog = fileSystem_.OpenLog(path);
        if (run_.runLog != nullptr) {
            // Each line goes to the file in one write, or fails as a whole.
            run_.runLog->SetBuffer(0);
            run_.runLogLineBroken = false;
            run_.results.runLogPath = path;
            run_.runLogCommitter.Start(*run_.runLog);
            return true;
        }
        // Taken by another run since the check: try the next name.
        if (!fileSystem_.Exists(path) && !fileSystem_.IsLink(path)) return false;
    }
    return false;
}

void ZARNConverterUtils::CloseRunLog() {
    if (run_.runLog == nullptr) return;
    run_.runLog->Flush();
    // Stopping the committer commits the last lines; without it, commit them here.
    if (!run_.runLogCommitter.Stop()) run_.runLog->Sync();
    run_.runLog->Close();
    run_.runLog.reset();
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
        std::lock_guard<std::mutex> lock(run_.errorLinesLock);
        LogMessage(text, toStatus, true);
        run_.results.outcome.Count(kind, WithoutLineBreaks(text, escaped));
    }
    SetErrorsOccurred();
}

void ZARNConverterUtils::LogMessage(const char* text, bool toStatus, bool toLog) {
    std::string escaped;
    text = WithoutLineBreaks(text, escaped);
    if (toStatus && text != nullptr) Observer().OnStatus(text);
    if (toLog && run_.runLog != nullptr) {
        std::string line = RunLogLineStamp(runClock->UtcSeconds()) + " " + (text != nullptr ? text : "") + "\n";
        // One write per line, one thread at a time: lines of different
        // threads stay whole. A line that could not be written whole (a full disk)
        // is ended before the next, which never joins it.
        std::lock_guard<std::mutex> lock(run_.runLogWriteLock);
        if (run_.runLogLineBroken) line.insert(0, 1, '\n');
        // (A failed append is answered by the flush as well.)
        run_.runLog->Append(line.data(), line.size());
        const bool whole = run_.runLog->Flush() == 0;
        run_.runLogLineBroken = !whole;
        // Committed at once, by the committer's thread: this one goes on.
        if (!run_.runLogCommitter.Written()) run_.runLog->Sync();
    }
}

void ZARNConverterUtils::Report(To to, const char* format_, ...) {
    va_list args;
    va_start(args, format_);
    std::vsnprintf(run_.messageBuffer, sizeof run_.messageBuffer, format_, args);
    va_end(args);
    LogMessage(run_.messageBuffer, to != To::Log, to != To::Status);
}

// ---- Regular expression check ----

bool ZARNConverterUtils::ValidateRegex(const std::string& text) {
    std::string errorText;
    if (CheckRegex(text, errorText)) return true;
    if (run_.runLog != nullptr) Report(To::Log, "Invalid Regex: %s, Exception: %s", text.c_str(), errorText.c_str());
    return false;
}

// ---- Preview ----

void ZARNConverterUtils::SetPreviewCallback(PreviewCallback callback) {
    previewCallback = callback;
    run_.previewOn.store(callback != nullptr, std::memory_order_relaxed);
}

void ZARNConverterUtils::QueuePreviewLine(const char* line, size_t length) {
    if (!run_.previewOn.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(previewLock);
    if (run_.previewLineCount < kMaxPreviewLines) {
        previewLines.emplace_back(line, length);
        ++run_.previewLineCount;
    }
}

void ZARNConverterUtils::RequestAbort() {
    paused = false;
    aborted = true;
    Report(To::StatusAndLog, "Aborting processing, Please wait...");
    SetPreviewCallback(nullptr);
}

// ---- The run ----

bool ZARNConverterUtils::RunExport(const std::string& input, const std::vector<std::string>& devices,
                                   const std::string& output, int32_t format, int64_t utcStart, int64_t utcEnd,
                                   const std::string& regexFilter, bool exclude, int32_t threads, bool clean,
                                   bool limit) {
    ExportSettings runSettings = settings;
    runSettings.input = input;
    runSettings.devices = devices;
    runSettings.output = output;
    runSettings.format = format;
    runSettings.utcStart = utcStart;
    runSettings.utcEnd = utcEnd;
    runSettings.regexFilter = regexFilter;
    runSettings.exclude = exclude;
    runSettings.threads = threads;
    runSettings.clean = clean;
    runSettings.limit = limit;
    return RunExport(runSettings);
}

bool ZARNConverterUtils::RunExport(const ExportSettings& runSettings) {
    ResetRun(runSettings);
    if (settings.output.empty()) return false;
    int64_t startTime = runClock->UtcSeconds();
    TakeTargets();
    if (!StartRun()) return false;
    WriteSettingsBlock();
    if (!PrepareOutputFolder()) return false;
    FindDevices();
    if (run_.results.totalDevices <= 0) {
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

Admission ZARNConverterUtils::CheckAdmission(const ExportSettings& runSettings) {
    ResetRun(runSettings);
    if (settings.output.empty()) return Admission{};
    return Admit(false);
}

// Settings taken and normalised, counters and results of the last run cleared.
void ZARNConverterUtils::ResetRun(const ExportSettings& runSettings) {
    settings = runSettings;
    run_.settings = Normalised(runSettings);
    run_.exportState.reset();
    errorsOccurred = false;
    aborted = false;
    paused = false;
    RunResults& results = run_.results;
    results.outcome.Clear();
    results.refusal.clear();
    results.outputInUse = false;
    results.totalDevices = 0;
    results.devicesTaken = 0;
    results.totalMessages = 0;
    results.matchingMessages = 0;
    results.deviceReports.clear();
    results.outputFileReports.clear();
    results.shardDevices.clear();
    results.totalArchiveBytes = 0;
    for (ThreadProgress& p : results.threadProgress) {
        p.archiveBytesDone.store(0, std::memory_order_relaxed);
        p.messagesRead.store(0, std::memory_order_relaxed);
    }
}

// The lists of the last run emptied.
void ZARNConverterUtils::TakeTargets() {
    {
        std::lock_guard<std::mutex> lock(deviceListLock);
        deviceList.clear();
        run_.sharedDevices.clear();
    }
    {
        std::lock_guard<std::mutex> lock(previewLock);
        previewLines.clear();
        run_.previewLineCount = 0;
    }
    run_.previewOn.store(previewCallback != nullptr, std::memory_order_relaxed);
    run_.walkedFolders.Clear();
}

// Admits the run and opens its run log; false, with every folder and file as
// it was, when the run cannot start.
bool ZARNConverterUtils::StartRun() {
    running = true;
    const Admission admission = Admit(true);
    if (!admission.admitted) {
        running = false;
        if (!admission.reason.empty()) Observer().OnRefused(admission);
        return false;
    }
    return true;
}

// The settings as the caller gave them, before they were normalised.
void ZARNConverterUtils::WriteSettingsBlock() {
    Report(To::Log, "%s", "");
    Report(To::Log, "%s", separatorLine);
    Report(To::StatusAndLog, "Starting Data Export...");
    for (const std::string& line : SettingsBlockLines(settings)) Report(To::Log, "  %s", line.c_str());
    Report(To::Log, "%s", separatorLine);
}

// Cleans the format folder when asked; an incremental run then opens its state
// afresh (after a cleaning) and cuts back what an interrupted run left. False,
// with the run ended, when the state refuses the run.
bool ZARNConverterUtils::PrepareOutputFolder() {
    const ExportSettings& s = run_.settings;
    if (s.clean) CleanOutputFolder();
    if (!s.incremental.enabled) return true;
    std::string problem;
    bool opened = !s.clean || OpenExportState(true, true, problem);
    if (!opened || !CutBackOutputFiles(problem)) {
        run_.results.refusal = problem;
        std::snprintf(run_.messageBuffer, sizeof run_.messageBuffer, "%s", problem.c_str());
        LogErrorText(opened ? ErrorKind::OutputCutBack : ErrorKind::State, run_.messageBuffer, true);
        EndRun();
        return false;
    }
    if (s.compression != Compression::None) {
        for (const std::string& name : RepairCompressedFileStarts(fileSystem_, FormatFolder(s), s.compression))
            Report(To::Log, "Started compressed output file %s again: a run ended before its first member was whole",
                   name.c_str());
    }
    return true;
}

// The caller's devices, or those the Locator Thread finds; then the shard,
// and the archive bytes for progress by bytes.
void ZARNConverterUtils::FindDevices() {
    const ExportSettings& s = run_.settings;
    Report(To::StatusAndLog, "Estimating the number of ZARN devices...");
    if (!s.devices.empty()) {
        {
            std::lock_guard<std::mutex> lock(deviceListLock);
            deviceList.assign(s.devices.begin(), s.devices.end());
        }
        run_.results.totalDevices = GetDeviceCount();
    } else {
        run_.results.totalDevices = 0;
        run_.locatorThread = std::thread(LocatorThreadProc, this);
        run_.locatorThread.join();
    }
    if (s.shard.enabled) KeepShard();
    if (s.measureArchiveBytes) {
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
            run_.results.totalArchiveBytes += ArchiveBytesBelow(fileSystem_, device, 0, visits);
        }
    }
}

// Keeps the devices of the run's shard; every device found is reported with
// its shard, so that an audit tells a missing shard's devices by it.
void ZARNConverterUtils::KeepShard() {
    const ShardSetting& shard = run_.settings.shard;
    std::lock_guard<std::mutex> lock(deviceListLock);
    size_t found = deviceList.size();
    std::deque<std::string> kept;
    for (std::string& device : deviceList) {
        const std::string key = DeviceKeyOf(device);
        const int of = ShardOf(key, shard.count);
        run_.results.shardDevices.emplace_back(key, of);
        if (of == shard.index) kept.push_back(std::move(device));
    }
    deviceList.swap(kept);
    run_.results.totalDevices = static_cast<int32_t>(deviceList.size());
    Report(To::Log, "Device filter kept %d of %d ZARN Devices", run_.results.totalDevices, static_cast<int32_t>(found));
}

// The Processing Threads from start to join, then the summary.
void ZARNConverterUtils::ExportDevices(int64_t startTime) {
    Report(To::StatusAndLog, "Starting Export of %d ZARN Devices...", run_.results.totalDevices);
    StartWorkerThreads();
    MonitorProgress();
    WaitForWorkerThreads();
    {
        std::lock_guard<std::mutex> lock(deviceListLock);
        run_.sharedDevices.clear();
    }
    running = false;
    // A clock set back during the run counts as no time passed.
    WriteSummary(std::max<int64_t>(runClock->UtcSeconds() - startTime, 0));
}

void ZARNConverterUtils::WriteSummary(int64_t elapsed) {
    const RunResults& r = run_.results;
    std::string duration = DurationText(elapsed);
    const bool errors = r.outcome.Errors() > 0;
    Report(To::Log, "%s", separatorLine);
    if (aborted) {
        Report(To::StatusAndLog,
               errors ? " Export Aborted after %d ZARN Devices in %s of processing, with ERRORS (See LogFile)"
                      : " Export Aborted after %d ZARN Devices in %s of processing",
               r.devicesTaken, duration.c_str());
    } else {
        // Less than a whole second: the messages count as one second's.
        int64_t eps = elapsed > 0 ? r.totalMessages / elapsed : r.totalMessages;
        Report(To::StatusAndLog,
               errors ? " Export of %d ZARN Devices Completed in %s, %" PRId64 " matching messages of %" PRId64
                        " messages total, %d EPS.  Some ERRORS Occurred (See LogFile)"
                      : " Export of %d ZARN Devices Completed in %s, %" PRId64 " matching messages of %" PRId64
                        " messages total, %d EPS",
               r.devicesTaken, duration.c_str(), r.matchingMessages, r.totalMessages, static_cast<int32_t>(eps));
    }
    Report(To::Log, "%s", separatorLine);
}

// What every ending of a started run shares: state and run log closed.
void ZARNConverterUtils::EndRun() {
    run_.exportState.reset();
    CloseRunLog();
    run_.outputLock.reset();
    running = false;
}

std::unique_ptr<LineDestination> ZARNConverterUtils::MakeDestination(ThreadOutput& output, DestinationEvents& events,
                                                                     bool commitPoints) {
    const ExportSettings& s = run_.settings;
    if (s.forward) return std::make_unique<ForwardDestination>(*s.forward, events, commitPoints, *runClock);
    if (s.lineSink != nullptr && s.compression != Compression::None) {
        // No cut-backs on a sink: members need not end where Nugget Files start.
        return std::make_unique<CompressingDestination>(
            *s.lineSink, BlockCompressor::Create(s.compression, s.compressionLevel), events, false);
    }
    if (s.lineSink != nullptr) return std::make_unique<SinkDestination>(*s.lineSink);
    return std::make_unique<FileDestination>(output, commitPoints);
}

void ZARNConverterUtils::StartWorkerThreads() {
    const int32_t threads = run_.settings.threads;
    Report(To::Log, "Starting %d Worker threads", threads);
    for (int32_t i = 0; i < threads; ++i) {
        // Set before the thread starts: a thread without work clears it at once.
        run_.workerRunning[i] = true;
        run_.workerThreads[i] = std::thread(ProcessingThreadProc, this, i);
    }
    run_.runningWorkers = threads;
}

void ZARNConverterUtils::ReportProgress() {
    int32_t total = run_.results.totalDevices > 0 ? run_.results.totalDevices : 1;
    const int32_t threads = run_.settings.threads;
    Observer().OnProgress((threads - run_.runningWorkers) * 20 / threads + run_.results.devicesTaken * 80 / total);
}

void ZARNConverterUtils::Dispatch() {
    Observer().OnDispatch();
}

void ZARNConverterUtils::MonitorProgress() {
    int32_t pollCounter = 0;
    int textIndex = 0;
    bool togglePending = false;
    bool pauseShown = false;
    int32_t lastRemaining = -1;
    std::deque<std::string> handOver;

    for (;;) {
        if (run_.runningWorkers <= 0) {
            std::lock_guard<std::mutex> lock(previewLock);
            if (previewLines.empty()) break;
        }
        int32_t remaining = GetDeviceCount();
        run_.results.devicesTaken = run_.results.totalDevices - remaining;
        int32_t shownRemaining = remaining + run_.runningWorkers;
        ReportProgress();

        if (paused) {
            if (!(pauseShown && remaining == lastRemaining)) {
                Report(To::StatusAndLog, "Processing Paused on %d of %d ZARN Devices, %d Remaining", run_.results.devicesTaken,
                       run_.results.totalDevices, shownRemaining);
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
                   run_.results.devicesTaken, run_.results.totalDevices, shownRemaining, kWorkingTexts[textIndex]);
            lastRemaining = remaining;
            pauseShown = false;
            togglePending = false;
            pollCounter = 0;
        }

        // A full window: the next poll refreshes the status.
        if (!HandOverPreviewLines(handOver)) lastRemaining = -1;

        Dispatch();
        // The window may have switched the preview off (an abort does).
        run_.previewOn.store(previewCallback != nullptr, std::memory_order_relaxed);
        runClock->SleepFor(std::chrono::milliseconds(kProgressPollMs));

        run_.runningWorkers = RunningThreads();
    }

    int32_t remaining = GetDeviceCount();
    run_.results.devicesTaken = run_.results.totalDevices - remaining;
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
    const int32_t threads = run_.settings.threads;
    Report(To::Log, "Waiting for %d Worker threads to finish", threads);
    Dispatch();
    runClock->SleepFor(std::chrono::seconds(1));
    for (int32_t i = 0; i < threads; ++i) {
        if (run_.workerThreads[i].joinable()) run_.workerThreads[i].join();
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
                ctx.settings.regexFilter.c_str(), errorText.c_str());
        engine->run_.workerRunning[threadIndex] = false;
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
            std::deque<std::shared_ptr<DeviceWork>>& shared = engine->run_.sharedDevices;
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
    engine->run_.workerRunning[threadIndex] = false;
    {
        std::lock_guard<std::mutex> lock(engine->run_.countersLock);
        engine->run_.results.totalMessages += ctx.threadTotalMessages;
        engine->run_.results.matchingMessages += ctx.threadMatchingMessages;
        if (ctx.settings.collectReports) {
            for (DeviceReport& report : ctx.deviceReports) engine->run_.results.deviceReports.push_back(std::move(report));
            for (auto& [path, report] : ctx.outputFileReports) engine->run_.results.outputFileReports.push_back(report);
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
    int32_t count = LocateDevices(ctx, engine->settings.input, 0, visits);
    ctx.Log("Locator Thread[%d] Finished finding %d devices", ctx.threadIndex, count);
    engine->run_.results.totalDevices = count;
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
    std::string folder = FormatFolder(settings);
    if (!IsDirectory(folder)) return;
    Report(To::StatusAndLog, "Cleaning Output Folder: %s...", folder.c_str());
    int32_t count = DeleteFolderContents(folder);
    Report(To::StatusAndLog, "Cleaned %d files in Output Folder: %s", count, folder.c_str());
}

int32_t ZARNConverterUtils::DeleteFolderContents(const std::string& folder) {
    return fileSystem_.DeleteFolderContents(folder);
}

}  // namespace zarn
