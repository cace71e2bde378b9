// The time the exporter reads and waits on: the machine's own clocks, or a
// clock of a test's that stands still until it is moved on.
#pragma once

#include <chrono>
#include <cstdint>

namespace zarn {

class Clock {
public:
    virtual ~Clock() = default;

    // Monotonic time, for intervals and deadlines.
    virtual std::chrono::steady_clock::time_point Now() = 0;
    // Calendar time, for what is written down (stamps, names).
    virtual std::chrono::system_clock::time_point WallNow() = 0;
    // Waits `duration`; none when it is not positive.
    virtual void SleepFor(std::chrono::steady_clock::duration duration) = 0;

    // WallNow as whole UTC seconds since 1970, rounded down.
    int64_t UtcSeconds();

    // The machine's clocks and a real sleep of the calling thread.
    static Clock& Native();
};

}  // namespace zarn
