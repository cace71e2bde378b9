// The inner state of one export run: its threads, queues, counters, locks,
// the open run log and incremental state, and what the run found. It belongs
// to the engine; the front ends read a run's results through RunResults.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/devicewalk.h"
#include "engine/exportsettings.h"
#include "engine/exportstate.h"
#include "engine/runreport.h"
#include "platform/filesystem.h"
#include "output/lineformat.h"
#include "platform/logcommit.h"

namespace zarn {

// What a run found and did, readable once it has ended (the progress
// counters also while it runs).
struct RunResults {
    RunOutcome outcome;
    // Why the last run did not start; else empty.
    std::string refusal;
    // The run was refused because another run holds its output folder.
    bool outputInUse = false;
    std::string runLogPath;
    // Devices of the run: the caller's or the Locator Thread's, then the shard's.
    int32_t totalDevices = 0;
    int32_t devicesTaken = 0;
    int64_t totalMessages = 0;
    int64_t matchingMessages = 0;
    std::vector<DeviceReport> deviceReports;
    std::vector<OutputFileReport> outputFileReports;
    // A sharded run's devices found, each with its shard.
    std::vector<std::pair<std::string, int>> shardDevices;
    int64_t totalArchiveBytes = 0;
    ThreadProgress threadProgress[kMaxThreads];
};

struct RunState {
    // The settings the run works with, normalised; read-only while threads run.
    ExportSettings settings;

    std::thread locatorThread;
    std::thread workerThreads[kMaxThreads];
    std::atomic<bool> workerRunning[kMaxThreads] = {};
    int32_t runningWorkers = 0;

    // The folders the device walk of the run has entered.
    FolderVisits walkedFolders;
    // Devices being exported, oldest first, whose archives a thread left
    // without a device of its own may take; guarded by the device list's lock.
    std::deque<std::shared_ptr<DeviceWork>> sharedDevices;

    std::mutex countersLock;  // guards the message counts of `results`

    // The run's output folder lock, held from admission to the end.
    std::unique_ptr<HeldLock> outputLock;
    // The state of an incremental run.
    std::unique_ptr<ExportState> exportState;

    std::unique_ptr<WritableFile> runLog;
    LogCommitter runLogCommitter;
    // The run log's last line could not be written whole.
    bool runLogLineBroken = false;
    std::mutex runLogWriteLock;
    // Keeps the error lines in the run log in the order they are counted.
    std::mutex errorLinesLock;

    int32_t previewLineCount = 0;  // guarded by the preview lock
    // Mirrors the preview callback for the workers, which must not read the
    // window's pointer while the window may change it.
    std::atomic<bool> previewOn{false};

    // Formats the run's own texts on the run's thread.
    char messageBuffer[kMessageBufferSize] = {};

    RunResults results;
};

}  // namespace zarn
