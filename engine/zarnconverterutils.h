// The export engine: the settings, counters, lists, flags and callbacks of
// one export run, and the run itself from settings block to summary.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/exportsettings.h"
#include "engine/runstate.h"
#include "output/destination.h"
#include "output/lineformat.h"
#include "platform/clock.h"
#include "platform/filesystem.h"

namespace zarn {

struct RunPlan;
struct ThreadOutput;

// Callbacks of the window that runs the export; all are called on the thread
// that called RunExport, never on a worker.
using StatusCallback = void (*)(const char* text);
using ProgressCallback = void (*)(int32_t percent);
// Takes lines from the front of `lines`; false once its window is full.
using PreviewCallback = bool (*)(std::deque<std::string>& lines);
// Lets the window handle its pending events inside the run's progress loop.
using DispatchCallback = void (*)();

// Lines a run queues for the preview window at most.
inline constexpr int32_t kMaxPreviewLines = 20000;
inline constexpr int kProgressPollMs = 50;
inline constexpr int kPausePollMs = 500;

// Whether a run may start, and why not.
struct Admission {
    bool admitted = false;
    std::string reason;  // one line, the same for a run and its plan
    // Another run holds the output folder.
    bool outputInUse = false;
};

// What a front end hears of a run, on the thread that called RunExport.
// Every method has a default that does nothing; the dialog's plain-function
// callbacks are one implementation (the engine's own, when no observer is set).
class RunObserver {
public:
    virtual ~RunObserver() = default;
    virtual void OnStatus(const char* text) { (void)text; }
    virtual void OnProgress(int32_t percent) { (void)percent; }
    // Where a window would handle its pending events, every poll of the run.
    virtual void OnDispatch() {}
    // The run did not start (nothing was written); by default shown as a status text.
    virtual void OnRefused(const Admission& admission) { OnStatus(admission.reason.c_str()); }
};

class ZARNConverterUtils {
public:
    explicit ZARNConverterUtils(FileSystem& fileSystem = FileSystem::Native());
    ~ZARNConverterUtils();
    ZARNConverterUtils(const ZARNConverterUtils&) = delete;
    ZARNConverterUtils& operator=(const ZARNConverterUtils&) = delete;

    static constexpr const char* separatorLine =
        "========================================================================";

    // One whole export run of `settings` (kept in `settings`) on the calling
    // thread. True when the run took place (its run log was created), false
    // when it did not start: refused (results().refusal says why, and every
    // folder and file is as it was) or without an output folder.
    bool RunExport(const ExportSettings& runSettings);
    // The dialog's call: `settings` with these eleven replaced.
    bool RunExport(const std::string& input, const std::vector<std::string>& devices,
                   const std::string& output, int32_t format, int64_t utcStart, int64_t utcEnd,
                   const std::string& regexFilter, bool exclude, int32_t threads, bool clean,
                   bool limit);
    // Whether a run of `runSettings` would be admitted, answered as the run
    // would answer, changing nothing. An admitted incremental run's state,
    // opened to read, stays with the engine for the caller's look
    // (CheckedState) until the next run or check.
    Admission CheckAdmission(const ExportSettings& runSettings);
    const ExportState* CheckedState() const { return run_.exportState.get(); }

    bool ValidateDataFolder(const std::string& path);
    // Whether the format's folder below `output` may be cleaned and written:
    // missing or a real folder, never a link; else false with the reason.
    bool CheckFormatFolder(const std::string& output, int32_t format, std::string& problem);
    bool ValidateRegex(const std::string& text);
    bool IsDirectory(const std::string& path);
    static bool IsIpAddressName(const char* name);
    static bool IsYearName(const char* name);

    void AddDevice(const std::string& path);
    int32_t GetDeviceCount();
    void SetErrorsOccurred();

    // Sends `text` to the status callback and/or appends it to the run log.
    void LogMessage(const char* text, bool toStatus, bool toLog);
    // Appends an error line to the run log (and shows it with toStatus) and
    // counts it in the run's outcome; sets errorsOccurred.
    void LogErrorText(ErrorKind kind, const char* text, bool toStatus = false);
    // The run log in settings.runLogFolder (or the output folder).
    bool OpenRunLog();
    void CloseRunLog();

    // The close request during a run: lifts a pause, sets `aborted`, reports
    // it and switches the preview off. The run then ends by itself.
    void RequestAbort();

    void CleanOutputFolder();
    int32_t DeleteFolderContents(const std::string& folder);

    FileSystem& fileSystem() { return fileSystem_; }
    // The settings the current or last run works with: `settings` normalised.
    const ExportSettings& runSettings() const { return run_.settings; }
    bool RunLogOpen() const { return run_.runLog != nullptr; }
    // Processing Threads of the run still running, counted now.
    int32_t RunningThreads() const;
    // Lines the run has queued for the preview; read under previewLock.
    int32_t previewLineCount() const { return run_.previewLineCount; }
    // What the current or last run found and did.
    const RunResults& results() const { return run_.results; }
    RunResults& results() { return run_.results; }

    // Preview: queues a copy of an output line while the preview is on and the
    // run has queued fewer than kMaxPreviewLines.
    void QueuePreviewLine(const char* line, size_t length);

    // The settings of the current or last run, as the caller gave them.
    ExportSettings settings;

    // Control flags: single bytes, written by one side and polled by the other.
    std::atomic<bool> running{false};
    std::atomic<bool> errorsOccurred{false};
    std::atomic<bool> aborted{false};
    std::atomic<bool> paused{false};

    // The window's callbacks, used when no observer is set.
    StatusCallback statusCallback = nullptr;
    ProgressCallback progressCallback = nullptr;
    PreviewCallback previewCallback = nullptr;
    DispatchCallback dispatchCallback = nullptr;
    // Hears of the run instead of the callbacks above (the preview's aside).
    RunObserver* observer = nullptr;
    // What the run reads the time on and waits on: the run log's stamps, the
    // duration, the polls and pauses, the commit waits and the forwarding's
    // pauses. Tests put in a clock of their own before RunExport.
    Clock* runClock = &Clock::Native();

    std::deque<std::string> deviceList;
    std::mutex deviceListLock;
    std::deque<std::string> previewLines;
    std::mutex previewLock;

private:
    friend class ThreadContext;
    friend int LocatorThreadProc(ZARNConverterUtils* engine);
    friend int ProcessingThreadProc(ZARNConverterUtils* engine, int32_t threadIndex);
    friend bool MakeRunPlan(ZARNConverterUtils& engine, RunPlan& plan, std::string& error);
    // Where a text of the run's own steps goes.
    enum class To { Status, Log, StatusAndLog };
    // Formats into the run's message buffer, cut to its size, and passes it on.
    void Report(To to, const char* format, ...) __attribute__((format(printf, 3, 4)));
    RunObserver& Observer();

    // The steps of RunExport.
    void ResetRun(const ExportSettings& runSettings);
    void TakeTargets();
    bool StartRun();
    void WriteSettingsBlock();
    bool PrepareOutputFolder();
    void FindDevices();
    void KeepShard();
    void ExportDevices(int64_t startTime);
    void WriteSummary(int64_t elapsedSeconds);
    void EndRun();

    // Admission: the checks of a run's output folder and state, in the order
    // a run makes them. With `take` the run's folders are made, its lock
    // held and its state opened; a refusal then takes back what was made.
    Admission Admit(bool take);
    bool CheckOutputFolders(bool take, std::string& problem);
    // Whether a format folder that holds files may take this run's lines.
    bool CheckExistingFiles(std::string& problem);
    bool MakeOutputFolders(std::string& problem);
    void TakeBackOutputFolders();

    void StartWorkerThreads();
    void MonitorProgress();
    // Moves the queued preview lines to the preview window; false when the
    // window is full, which switches the preview off.
    bool HandOverPreviewLines(std::deque<std::string>& handOver);
    void WaitForWorkerThreads();
    void ReportProgress();
    void Dispatch();
    void SetPreviewCallback(PreviewCallback callback);
    // Opens the state of an incremental run (to read only, without `take`)
    // and checks it and the output files it records; false with `problem` set.
    bool OpenExportState(bool take, bool afresh, std::string& problem);
    bool CheckExportState(const std::string& path, std::string& problem);
    // One writer per output folder: its lock is held for the whole run and
    // taken before anything is cleaned or written. False with `problem` set.
    bool LockOutputFolder(std::string& problem);
    // A format folder that holds an incremental state takes only incremental
    // runs (or a cleaning): false with `problem` set.
    bool CheckForIncrementalState(std::string& problem);
    // An incremental run into a format folder holding output files that its
    // state does not record would write their lines twice.
    bool CheckUnrecordedOutputs(std::string& problem);
    // Whether the output file at `path` is empty, or holds only the start of
    // a compressed file that no line followed.
    bool HoldsNoLines(const std::string& path);
    bool CheckRecordedOutputs(std::string& problem);
    // Cuts output files back to their committed size (lines of a run that
    // ended before committing them); logs each. False with `problem` set.
    bool CutBackOutputFiles(std::string& problem);
    // Makes a Processing Thread's destination of kept lines.
    std::unique_ptr<LineDestination> MakeDestination(ThreadOutput& output, DestinationEvents& events,
                                                     bool commitPoints);

    FileSystem& fileSystem_;
    // The callbacks above as an observer, for a run without one.
    std::unique_ptr<RunObserver> callbacks_;
    RunState run_;
    // What the admission of this run made, for taking it back: the folders
    // created (outermost first), whether the format folder and the state
    // file were there before.
    std::vector<std::string> createdFolders_;
    bool formatFolderMade_ = false;
    bool stateFileMade_ = false;
};

// The run log's file name stamp, "%Y%m%dT%H%M%S", and the line stamp,
// "%Y%m%dT%H:%M:%S.000Z", for UTC seconds since 1970.
std::string RunLogFileStamp(int64_t utcSeconds);
std::string RunLogLineStamp(int64_t utcSeconds);
// The run's duration text, e.g. "02 minutes, 05 seconds".
std::string DurationText(int64_t elapsedSeconds);

int LocatorThreadProc(ZARNConverterUtils* engine);
int ProcessingThreadProc(ZARNConverterUtils* engine, int32_t threadIndex);

}  // namespace zarn
