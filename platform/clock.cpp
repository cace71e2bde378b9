/*
 * Supplies the machine-backed Clock: NativeClock forwards to steady_clock, system_clock and
 * sleep_for, and Native returns one instance shared by every caller.
 */
#include "platform/clock.h"

#include <thread>

namespace zarn {

namespace {

class NativeClock final : public Clock {
public:
    std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point WallNow() override { return std::chrono::system_clock::now(); }
    void SleepFor(std::chrono::steady_clock::duration duration) override {
        // A zero or negative duration returns at once.
        if (duration > duration.zero()) std::this_thread::sleep_for(duration);
    }
};

}  // namespace

int64_t Clock::UtcSeconds() {
    // The floor rounds toward minus infinity, so half a second before 1970 gives -1, not 0.
    return std::chrono::floor<std::chrono::seconds>(WallNow().time_since_epoch()).count();
}

Clock& Clock::Native() {
    static NativeClock clock;
    return clock;
}

}  // namespace zarn
