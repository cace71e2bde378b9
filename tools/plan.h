// zarn-export -plan: what a run with the same options would take and write,
// printed per device and in total, and as JSON with --summary-json. Nothing
// is written but the plan's run log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarn {
class ZARNConverterUtils;
}

namespace zarn::exporter {

// The run's options as zarn-export has checked them.
struct PlanRequest {
    std::string input;
    std::vector<std::string> devices;
    std::string output;  // "-": standard output
    int32_t format = 1;
    int32_t threads = 8;
    int64_t utcStart = 0;
    int64_t utcEnd = 0;
    std::string since;  // ISO texts of -since and -until, empty when not given
    std::string until;
    std::string regex;
    bool exclude = false;
    bool limit = false;
    bool sharded = false;
    int shard = 0;
    int shards = 1;
    bool incremental = false;
    bool clean = false;
    std::string statePath;  // empty: the state file in the format folder
    std::string logFolder;  // the run log's folder; written only when it exists
    std::string summaryPath;  // empty: no JSON
};

// Plans the run and reports it; returns the exit status.
int RunPlanCommand(ZARNConverterUtils& engine, const PlanRequest& request);

}  // namespace zarn::exporter
