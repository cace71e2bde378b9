// The plan of a run: what an export with given settings would take (devices,
// archives, Nugget Files, messages, bytes, their times) and what it would
// write, found by walking the same selection and reading only the archives'
// member headers and the Nugget Files' own headers; no member is inflated
// whole. A short calibration on the data itself estimates the run time.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace zarn {

class ZARNConverterUtils;

struct PlanCounts {
    int64_t archives = 0;
    int64_t archiveBytes = 0;      // the archive files' sizes
    int64_t nuggetFiles = 0;       // Nugget Files the run would export
    int64_t messages = 0;          // as their headers state them
    int64_t compressedBytes = 0;   // of those Nugget Files
    int64_t uncompressedBytes = 0;
    int64_t estimatedOutputBytes = 0;
    int64_t firstFileTime = std::numeric_limits<int64_t>::max();  // UTC seconds
    int64_t lastFileTime = std::numeric_limits<int64_t>::min();
    int64_t outsideDays = 0;       // left out by the day filter
    int64_t unreadable = 0;        // archives and Nugget Files whose headers cannot be read
    // Incremental runs: of the Nugget Files to export, those not recorded and
    // those recorded with other sizes or CRC-32; and those not exported again.
    int64_t newFiles = 0;
    int64_t changedFiles = 0;
    int64_t exportedBefore = 0;

    void Add(const PlanCounts& other);
    bool HasFileTimes() const { return firstFileTime <= lastFileTime; }
};

struct PlanArchive {
    std::string path;
    std::string key;
    PlanCounts counts;
};

struct PlanDevice {
    std::string path;
    std::string key;
    int shard = -1;
    PlanCounts counts;
    std::vector<PlanArchive> archives;
};

// Inflating, splitting and formatting a sample of the Nugget Files to
// export on one thread, as a run does, without writing.
struct PlanCalibration {
    int64_t nuggetFiles = 0;
    int64_t uncompressedBytes = 0;
    int64_t messages = 0;
    double seconds = 0;
    double BytesPerSecond() const { return seconds > 0 ? static_cast<double>(uncompressedBytes) / seconds : 0; }
};

struct RunPlan {
    std::vector<PlanDevice> devices;  // those the run would take, in its order
    int32_t devicesFound = 0;         // before the device filter
    std::vector<int32_t> devicesPerShard;  // of the devices found, when sharded
    PlanCounts totals;
    // Incremental runs: whether a state was found (else everything is new),
    // and what the plan may have missed of it.
    bool stateFound = false;
    std::string stateNote;
    PlanCalibration calibration;
    // The run time on this machine, in seconds, and how it was estimated.
    double estimatedSeconds = 0;
    std::string estimateBasis;
};

// Plans the run whose admission the engine checked last (CheckAdmission),
// with its settings and, for an incremental run, the state it read. Device
// discovery and the walk log into the engine's run log when one is open.
// False with `error` set when the plan cannot be made.
bool MakeRunPlan(ZARNConverterUtils& engine, RunPlan& plan, std::string& error);

}  // namespace zarn
