/*
 * Runs a thread that calls Sync on a WritableFile whenever Written marks it pending; marks that
 * arrive while a Sync runs are merged into one further Sync. Start stops any earlier thread before
 * taking the new file, and Stop sets stop_, wakes the thread and joins it once its last commit is
 * done, then clears the flags so Start can be called again.
 */
#include "platform/logcommit.h"

#include "platform/writablefile.h"

namespace zarn {

void LogCommitter::Start(WritableFile& file) {
    Stop();
    file_ = &file;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = false;
        running_ = true;
    }
    thread_ = std::thread([this] { Run(); });
}

bool LogCommitter::Written() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_ || stop_) return false;
        // A commit that is already pending will cover this line too, so the thread is not woken
        // again.
        if (pending_) return true;
        pending_ = true;
    }
    changed_.notify_one();
    return true;
}

bool LogCommitter::Stop() {
    if (!thread_.joinable()) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_one();
    thread_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        stop_ = false;
    }
    file_ = nullptr;
    return true;
}

void LogCommitter::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return pending_ || stop_; });
        // A line written before Stop is committed before the thread ends.
        if (!pending_) return;
        pending_ = false;
        // Sync runs without the mutex, so Written can mark the next commit while the disk works.
        lock.unlock();
        file_->Sync();
        lock.lock();
    }
}

}  // namespace zarn
