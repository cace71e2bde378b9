/*
 * A test clock that holds an elapsed total under one mutex: steady time is the steady epoch plus
 * that total, and wall time is the starting wall time plus the same total. SleepFor is the only
 * method here that moves it.
 */
#include "support/manualclock.h"

#include <thread>

namespace zarn::test {

std::chrono::steady_clock::time_point ManualClock::Now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::steady_clock::time_point(elapsed_);
}

std::chrono::system_clock::time_point ManualClock::WallNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

void ManualClock::SleepFor(std::chrono::steady_clock::duration duration) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Zero or negative durations leave the clock where it is, so neither time ever goes
        // backwards.
        if (duration > duration.zero()) elapsed_ += duration;
    }
    std::this_thread::yield();
}

std::chrono::steady_clock::duration ManualClock::Elapsed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return elapsed_;
}

}  // namespace zarn::test
