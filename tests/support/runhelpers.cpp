/*
 * Support for tests that drive whole runs. Status and progress callbacks append to one global log,
 * which RecordRun resets and installs before each run. GatedFileSystem adds a before hook for
 * ListFolder and OpenShared that blocks the calling thread while its path is held; Release wakes
 * it. RecordRun then copies the run's output and the engine's state into a RunRecord. WaitUntil
 * and the gate's wait share a one-minute bound.
 */
#include "support/runhelpers.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/tempdir.h"

namespace zarn::test {

namespace fs = std::filesystem;

namespace {

// A hung gate or poll ends after this and the test fails, instead of the suite hanging.
constexpr auto kLongestWait = std::chrono::minutes(1);

}  // namespace

CallbackLog& Callbacks() {
    static CallbackLog log;
    return log;
}

// Replaces the whole log, so polls and earlier statuses from another run do not carry over.
void ResetCallbacks() { Callbacks() = CallbackLog{}; }

void RecordStatus(const char* text) {
    Callbacks().statuses.emplace_back(text);
    // Keeps statuses and statusPolls the same length, each status paired with the poll count when
    // it arrived.
    Callbacks().statusPolls.push_back(Callbacks().polls);
}

void RecordProgress(int32_t percent) { Callbacks().progress.push_back(percent); }

GatedFileSystem::GatedFileSystem(FileSystem& inner) : ScriptedFileSystem(inner) {
    // These rules carry no error and no skip, so they never fail the call. Decide runs before
    // hooks after dropping the table's lock, so blocking here does not stall other file calls.
    for (FsCall call : {FsCall::ListFolder, FsCall::OpenShared})
        Add({.call = call, .before = [this](const CallInfo& info) { WaitWhileHeld(info.path); }});
}

void GatedFileSystem::Hold(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.insert(folder);
}

void GatedFileSystem::Release(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.erase(folder);
    // All waiters wake and recheck their own paths; those whose path is still held wait again.
    changed_.notify_all();
}

void GatedFileSystem::ReleaseAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.clear();
    changed_.notify_all();
}

bool GatedFileSystem::IsWaitingAt(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.count(folder) > 0;
}

bool GatedFileSystem::TimedOut() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timedOut_;
}

void GatedFileSystem::WaitWhileHeld(const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex_);
    // An unheld path returns at once and is never listed in waiting_.
    if (held_.count(path) == 0) return;
    // A multiset, so that two threads waiting at one folder both show; erasing by iterator removes
    // only this thread's entry.
    auto it = waiting_.insert(path);
    // The predicate absorbs spurious wakeups. On timeout the call goes on to the inner file system
    // anyway, and only the flag records it.
    if (!changed_.wait_for(lock, kLongestWait, [&] { return held_.count(path) == 0; })) timedOut_ = true;
    waiting_.erase(it);
}

bool WaitUntil(const std::function<bool()>& done) {
    // Uses the real steady clock, not a ManualClock, so the minute is real time.
    auto deadline = std::chrono::steady_clock::now() + kLongestWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

RunRecord RecordRun(ZARNConverterUtils& engine, const std::string& input, const std::string& output,
                    const ExportSettings& settings) {
    ResetCallbacks();
    engine.statusCallback = RecordStatus;
    engine.progressCallback = RecordProgress;

    RunRecord record;
    record.input = input;
    record.output = output;
    auto start = std::chrono::steady_clock::now();
    ExportResult result;
    // Into an existing folder, RunExportInto returns the log and files. Otherwise only `ran` is
    // filled, and log, lines, texts and files stay empty.
    if (fs::is_directory(output)) {
        result = RunExportInto(engine, input, output, settings);
    } else {
        const ExportSettings& s = settings;
        result.ran = engine.RunExport(input, s.devices, output, s.format, s.utcStart, s.utcEnd, s.regexFilter,
                                      s.exclude, s.threads, s.clean, s.limit);
    }
    record.wallTime = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

    record.ran = result.ran;
    record.log = result.log;
    record.lines = SplitLines(result.log);
    record.texts = LogTexts(result.log);
    record.files = result.files;
    record.callbacks = Callbacks();
    std::error_code ec;
    // The error_code form keeps a missing output from throwing; then logNames stays empty.
    for (const auto& entry : fs::directory_iterator(output, ec)) {
        std::string name = entry.path().filename().string();
        // rfind at position 0 is a prefix test.
        if (name.rfind("ZARNExportUtility-", 0) == 0) record.logNames.push_back(name);
    }
    // Directory order is unspecified; sorting makes the names comparable.
    std::sort(record.logNames.begin(), record.logNames.end());

    // Read back from the engine after the run, not copied from the settings passed in.
    record.threads = engine.runSettings().threads;
    record.utcStart = engine.runSettings().utcStart;
    record.utcEnd = engine.runSettings().utcEnd;
    record.regexFilter = engine.runSettings().regexFilter;
    record.errorsOccurred = engine.errorsOccurred;
    record.aborted = engine.aborted;
    record.paused = engine.paused;
    record.running = engine.running;
    record.previewOn = engine.previewCallback != nullptr;
    record.totalMessages = engine.results().totalMessages;
    record.matchingMessages = engine.results().matchingMessages;
    record.devicesTaken = engine.results().devicesTaken;
    record.devicesLeft = engine.GetDeviceCount();
    {
        // The preview count is read under the engine's previewLock.
        std::lock_guard<std::mutex> lock(engine.previewLock);
        record.previewLineCount = engine.previewLineCount();
    }
    return record;
}

void PutArchive(const std::string& folder, const std::string& name, const std::vector<std::string>& messages,
                const std::string& host, const std::string& appName) {
    NuggetSpec spec;
    spec.host = host;
    spec.appName = appName;
    spec.messages = messages;
    PutFile(JoinPath(folder, name), MakeArchive({MakeNugget(spec)}));
}

}  // namespace zarn::test
