// A clock that stands still until a wait or the test moves it on: waits
// return at once, and the times a run writes are the ones the test set.
#pragma once

#include <chrono>
#include <mutex>

#include "platform/clock.h"

namespace zarn::test {

class ManualClock final : public Clock {
public:
    // Starts at `wall` (1970 unless given).
    explicit ManualClock(std::chrono::system_clock::time_point wall = {}) : wall_(wall) {}

    std::chrono::steady_clock::time_point Now() override;
    std::chrono::system_clock::time_point WallNow() override;
    // Moves both times on by `duration` instead of waiting, and lets other
    // threads run, so that a loop that polls the clock does not hold the CPU.
    void SleepFor(std::chrono::steady_clock::duration duration) override;

    // How far the clock has been moved on since it was made.
    std::chrono::steady_clock::duration Elapsed() const;

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::duration elapsed_{0};
};

}  // namespace zarn::test
