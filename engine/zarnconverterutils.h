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

#include "engine/devicewalk.h"
#include "engine/exportstate.h"
#include "engine/runreport.h"
#include "platform/filesystem.h"
#include "platform/logcommit.h"
#include "output/compression.h"
#include "output/destination.h"
#include "output/exportformat.h"
#include "output/lineformat.h"

namespace zarn {

// Callbacks of the window that runs the export; all are called on the thread
// that called RunExport, never on a worker.
using StatusCallback = void (*)(const char* text);
using ProgressCallback = void (*)(int32_t percent);
// Takes lines from the front of `lines`; false once its window is full.
using PreviewCallback = bool (*)(std::deque<std::string>& lines);
// Lets the window handle its pending events inside the run's progress loop.
using DispatchCallback = void (*)();

inline constexpr int kMaxThreads = 64;
// Lines a run queues for the preview window at most.
inline constexpr int32_t kMaxPreviewLines = 20000;
inline constexpr int kProgressPollMs = 50;
inline constexpr int kPausePollMs = 500;

// The time a run measures its duration in, and the wait of a paused thread;
// tests put in a clock of their own.
class RunClock {
public:
    // UTC seconds since 1970.
    virtual int64_t Seconds() = 0;
    virtual void Sleep(int milliseconds) = 0;
    // The system clock and a real sleep.
    static RunClock& System();

protected:
    ~RunClock() = default;
};

// An incremental run exports only the Nugget Files that no earlier run into
// the same state exported, and can be resumed after any interruption.
struct IncrementalSettings {
    bool enabled = false;
    std::string statePath;  // empty: the state file in the format folder
    // Commits within a long archive, at the first Nugget File boundary after
    // this much output or time.
    uint64_t commitBytes = kStateCommitBytes;
    int commitSeconds = kStateCommitSeconds;
    std::string stateVfs;  // a SQLite VFS by name, for tests that put in faults
};

class ZARNConverterUtils {
public:
    explicit ZARNConverterUtils(FileSystem& fileSystem = FileSystem::Native());
    ~ZARNConverterUtils();
    ZARNConverterUtils(const ZARNConverterUtils&) = delete;
    ZARNConverterUtils& operator=(const ZARNConverterUtils&) = delete;

    // One whole export run on the calling thread. True when the run took
    // place (its run log was created), false when it did not start.
    bool RunExport(const std::string& input, const std::vector<std::string>& devices,
                   const std::string& output, int32_t format, int64_t utcStart, int64_t utcEnd,
                   const std::string& regexFilter, bool exclude, int32_t threads, bool clean,
                   bool limit);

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
    // counts it in `outcome`; sets errorsOccurred.
    void LogErrorText(ErrorKind kind, const char* text, bool toStatus = false);
    bool OpenRunLog();
    void CloseRunLog();

    // The close request during a run: lifts a pause, sets `aborted`, reports
    // it and switches the preview off. The run then ends by itself.
    void RequestAbort();

    void CleanOutputFolder();
    int32_t DeleteFolderContents(const std::string& folder);

    FileSystem& fileSystem() { return fileSystem_; }

    // Incremental mode, for the runs that follow; off by default.
    IncrementalSettings incremental;
    // Why the last RunExport did not start, when it refused an incremental
    // run (state in use, other settings, damaged output); else empty.
    std::string refusal;
    // The state of the incremental run under way.
    std::unique_ptr<ExportState> exportState;

    // Settings of the current or last run.
    const char* separatorLine = "========================================================================";
    std::string output;
    int32_t format = Simple;
    std::string regexFilter;
    bool exclude = false;
    int64_t utcStart = 0;
    int64_t utcEnd = 0;

    // Control flags: single bytes, written by one side and polled by the other.
    std::atomic<bool> running{false};
    std::atomic<bool> errorsOccurred{false};
    std::atomic<bool> aborted{false};
    std::atomic<bool> paused{false};

    int32_t threads = 8;
    int32_t runningWorkers = 8;
    bool limit = false;

    StatusCallback statusCallback = nullptr;
    ProgressCallback progressCallback = nullptr;
    PreviewCallback previewCallback = nullptr;
    DispatchCallback dispatchCallback = nullptr;
    RunClock* runClock = &RunClock::System();

    FILE* runLog = nullptr;
    LogCommitter runLogCommitter;
    std::string input;

    std::thread locatorThread;
    std::thread workerThreads[kMaxThreads];
    std::atomic<bool> workerRunning[kMaxThreads] = {};

    std::deque<std::string> deviceList;
    std::mutex deviceListLock;
    std::deque<std::string> previewLines;
    std::mutex previewLock;
    int32_t previewLineCount = 0;

    // The folders the device walk of the current run has entered.
    FolderVisits walkedFolders;
    // Devices being exported, oldest first, whose archives a thread left
    // without a device of its own may take; guarded by deviceListLock.
    std::deque<std::shared_ptr<DeviceWork>> sharedDevices;

    std::atomic<int32_t> totalDevices{0};
    int32_t devicesTaken = 0;
    int64_t totalMessages = 0;
    int64_t matchingMessages = 0;
    std::mutex countersLock;

    char messageBuffer[kMessageBufferSize] = {};

    // Additions for a front end without a window, set before RunExport and
    // kept across runs; at their defaults the run is the dialog's.
    MessageWindow messageWindow;
    // Lines appended to the run log's settings block.
    std::vector<std::string> extraSettings;
    // Keeps only the devices for which it returns true (called on the run's thread).
    std::function<bool(const std::string& device)> deviceFilter;
    LineSink* lineSink = nullptr;
    // Folder of the run log; empty: the output folder.
    std::string runLogFolder;
    // Fills deviceReports and outputFileReports.
    bool collectReports = false;
    // Measures the archives' sizes before the threads start, for progress by bytes.
    bool measureArchiveBytes = false;
    // Output files compressed with this method and level (0: the method's
    // default); recorded in an incremental state as the setting "compression".
    Compression compression = Compression::None;
    int32_t compressionLevel = 0;
    // Where full blocks of lines become members: Auto puts them on a thread
    // beside each Processing Thread when the run has fewer threads than the
    // processors it may use (one would stay idle), else on the Processing
    // Thread itself, as fast then and with less memory.
    enum class CompressionPlace { Auto, ProcessingThread, Beside };
    CompressionPlace compressionPlace = CompressionPlace::Auto;
    bool CompressesBeside() const;
    // Makes each Processing Thread's destination of kept lines, instead of
    // the output files or lineSink (lines forwarded to a receiver);
    // `commitPoints` is set in incremental runs.
    std::function<std::unique_ptr<LineDestination>(int32_t threadIndex, DestinationEvents& events, bool commitPoints)>
        destinationFactory;
    // Recorded in the incremental state besides the settings of every run (the
    // destination of forwarded lines): a state made without them, or with
    // other values, is refused, as one made with other settings.
    std::vector<std::pair<std::string, std::string>> stateSettings;
    // RFC 5424 lines carry a message id: archive, Nugget File offset, record number.
    bool messageIds = false;

    // Results of the current or last run.
    RunOutcome outcome;
    // The run was refused because another run holds its output folder.
    bool outputInUse = false;
    std::string runLogPath;
    std::vector<DeviceReport> deviceReports;
    std::vector<OutputFileReport> outputFileReports;
    int64_t totalArchiveBytes = 0;
    ThreadProgress threadProgress[kMaxThreads];

    // Preview: queues a copy of an output line while the preview is on and the
    // run has queued fewer than kMaxPreviewLines.
    void QueuePreviewLine(const char* line, size_t length);

private:
    friend class ThreadContext;
    // The arguments of one RunExport call, as the caller gave them.
    struct RunArguments;
    // Where a text of the run's own steps goes.
    enum class To { Status, Log, StatusAndLog };
    // Formats into messageBuffer, cut to its size, and passes it on.
    void Report(To to, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The steps of RunExport.
    void ResetRun(const RunArguments& run);
    void TakeTargets(const RunArguments& run);
    bool StartRun(const RunArguments& run);
    void WriteSettingsBlock(const RunArguments& run);
    bool PrepareOutputFolder(bool clean);
    void FindDevices(const std::vector<std::string>& devices);
    void ExportDevices(int64_t startTime);
    void WriteSummary(int64_t elapsedSeconds);
    void EndRun();

    void StartWorkerThreads();
    void MonitorProgress();
    // Moves the queued preview lines to the preview window; false when the
    // window is full, which switches the preview off.
    bool HandOverPreviewLines(std::deque<std::string>& handOver);
    void WaitForWorkerThreads();
    void ReportProgress();
    void Dispatch();
    void SetPreviewCallback(PreviewCallback callback);
    // Opens the state of an incremental run and checks it and the output
    // files it records; false with `refusal` set.
    bool OpenExportState(bool afresh);
    // One writer per output folder: its lock is held for the whole run and
    // taken before anything is cleaned or written. False with `problem` set.
    bool LockOutputFolder(std::string& problem);
    // A format folder that holds an incremental state takes only incremental
    // runs (or a cleaning): false with `problem` set.
    bool CheckForIncrementalState(bool clean, std::string& problem);
    // An incremental run into a format folder holding output files that its
    // state does not record would write their lines twice: false with
    // `refusal` set.
    bool CheckUnrecordedOutputs();
    // Whether the output file at `path` is empty, or holds only the start of
    // a compressed file that no line followed.
    bool HoldsNoLines(const std::string& path);
    bool CheckRecordedOutputs();
    // Cuts output files back to their committed size (lines of a run that
    // ended before committing them); logs each. False with `refusal` set.
    bool CutBackOutputFiles();
    std::string StatePath() const;

    FileSystem& fileSystem_;
    std::unique_ptr<HeldLock> outputLock_;
    // The run log's last line could not be written whole.
    bool runLogLineBroken_ = false;
    std::mutex runLogWriteLock_;
    // Keeps the error lines in the run log in the order they are counted.
    std::mutex errorLinesLock_;
    // Mirrors previewCallback for the workers, which must not read the
    // window's pointer while the window may change it.
    std::atomic<bool> previewOn_{false};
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
