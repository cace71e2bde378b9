// The sample database generator: a realistic ZARN data folder from a seed.
#pragma once

#include <cstdint>
#include <string>

namespace zarn::sample {

struct SampleOptions {
    std::string out;          // the data folder to write (created when missing)
    int devices = 8;
    int archives = 2;         // per device
    int nuggets = 4;          // Nugget Files per archive
    int messages = 1000;      // per Nugget File
    std::string start = "20200101";  // first day, UTC, YYYYMMDD
    int days = 30;
    uint64_t seed = 1;
};

struct SampleReport {
    int64_t folders = 0;
    int64_t archives = 0;
    int64_t nuggetFiles = 0;
    int64_t messages = 0;
    int64_t bytes = 0;  // archive bytes written
};

// Writes the database; false with `error` set when it cannot.
bool GenerateSampleDatabase(const SampleOptions& options, SampleReport& report, std::string& error);

}  // namespace zarn::sample
