// Commits a log file to the disk on a thread of its own.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zarn {

class WritableFile;

// Every line written to the log is followed by a commit, but the thread that
// wrote it does not wait for the disk: it marks the log as written, and this
// thread commits it. Lines written while a commit is under way share the next
// one, so a commit never waits behind a queue of others. A commit costs as
// much as the disk takes to make everything written before it durable, the
// output files' data included, which is why it is kept off the threads that
// export.
class LogCommitter {
public:
    LogCommitter() = default;
    ~LogCommitter() { Stop(); }
    LogCommitter(const LogCommitter&) = delete;
    LogCommitter& operator=(const LogCommitter&) = delete;

    // Commits `file`, whose lines are written and flushed elsewhere, from
    // now on.
    void Start(WritableFile& file);
    // A line was written and flushed to the system: commit it. False when
    // the thread is not running (the caller then commits it itself).
    bool Written();
    // Commits whatever was written before the call, then ends the thread.
    // False when the thread was not running (nothing was committed).
    bool Stop();

private:
    void Run();

    WritableFile* file_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Under mutex_: written since the last commit began; the thread is
    // running; it is asked to end.
    bool pending_ = false;
    bool running_ = false;
    bool stop_ = false;
};

}  // namespace zarn
