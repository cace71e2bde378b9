// Helpers for tests that drive whole runs: a recorder for the window's
// callbacks, a file system whose folder searches can be held so that a test
// decides when a Processing Thread gets on with a device, and a record of a
// finished run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/zarnconverterutils.h"
#include "support/datafolder.h"
#include "support/scriptedfilesystem.h"

namespace zarn::test {

// What the status and progress callbacks received. The callbacks are plain
// functions, so the record is global; the run's own thread is the only writer.
struct CallbackLog {
    std::vector<std::string> statuses;
    std::vector<int> statusPolls;  // `polls` when each status arrived
    std::vector<int32_t> progress;
    int polls = 0;  // counted by the test's dispatch callback
};

CallbackLog& Callbacks();
void ResetCallbacks();
void RecordStatus(const char* text);
void RecordProgress(int32_t percent);

// The native file system, except that searches of a held folder, and opening
// a held file, wait until the test releases it (or a minute has passed, so
// that a broken test cannot hang the suite).
class GatedFileSystem final : public ScriptedFileSystem {
public:
    explicit GatedFileSystem(FileSystem& inner = FileSystem::Native());
    ~GatedFileSystem() override { ReleaseAll(); }

    void Hold(const std::string& folder);
    void Release(const std::string& folder);
    void ReleaseAll();
    // Whether a thread is waiting in the search of `folder` right now.
    bool IsWaitingAt(const std::string& folder);
    // Whether any wait ran out of time.
    bool TimedOut();

private:
    void WaitWhileHeld(const std::string& path);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> held_;
    std::multiset<std::string> waiting_;
    bool timedOut_ = false;
};

// Polls `done` every millisecond for up to a minute; false when it never held.
bool WaitUntil(const std::function<bool()>& done);

// One finished run: what it returned, wrote and reported, and the engine's
// state afterwards. Status and progress callbacks are recorded; the preview
// and dispatch callbacks are whatever the test set in the engine.
struct RunRecord {
    bool ran = false;
    std::string input;
    std::string output;
    std::vector<std::string> logNames;  // run logs directly in the output folder
    std::string log;
    std::vector<std::string> lines;  // the log's lines, stamps included
    std::vector<std::string> texts;  // the log's lines without stamps
    CallbackLog callbacks;
    std::map<std::string, std::string> files;  // below the format folder
    std::chrono::milliseconds wallTime{0};

    int32_t threads = 0;
    int64_t utcStart = 0;
    int64_t utcEnd = 0;
    std::string regexFilter;
    bool errorsOccurred = false;
    bool aborted = false;
    bool paused = false;
    bool running = false;
    bool previewOn = false;
    int64_t totalMessages = 0;
    int64_t matchingMessages = 0;
    int32_t devicesTaken = 0;
    int32_t devicesLeft = 0;
    int32_t previewLineCount = 0;
};

RunRecord RecordRun(ZARNConverterUtils& engine, const std::string& input, const std::string& output,
                    const ExportSettings& settings);

// Writes one archive of one Nugget File holding `messages` into `folder`.
void PutArchive(const std::string& folder, const std::string& name, const std::vector<std::string>& messages,
                const std::string& host = "collector7", const std::string& appName = "fw01");

}  // namespace zarn::test
