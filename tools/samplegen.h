// The sample database generator: a realistic ZARN data folder from a seed.
// The same options give a byte-identical tree, whatever the thread count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
    int threads = 2;          // devices are generated in parallel; output does not depend on it
};

// Limits of the options. Archive numbers have four digits; the Jump Table of
// the reader holds 1,440 entries; a member stays far below 4 GB; every time
// must fit the DOS date of a member header and a year folder name.
inline constexpr int kMaxDevices = 100000;
inline constexpr int kMaxArchives = 9999;
inline constexpr int kMaxNuggets = 1440;
inline constexpr int kMaxMessages = 1000000;
inline constexpr int kMaxDays = 36500;
inline constexpr int kMaxThreads = 64;
inline constexpr int kFirstYear = 1980;
inline constexpr int kEndYear = 2100;  // the last day ends before its first day

// Message texts are this long, bytes included.
inline constexpr size_t kMinMessageText = 60;
inline constexpr size_t kMaxMessageText = 400;

struct SampleReport {
    int64_t folders = 0;  // device-type, device and year folders
    int64_t archives = 0;
    int64_t nuggetFiles = 0;
    int64_t messages = 0;
    int64_t bytes = 0;  // archive bytes written
};

// Checks every option against its limits; false with `error` set.
bool ValidateSampleOptions(const SampleOptions& options, std::string& error);

enum class CommandLineResult { Run, Help, Error };

// Reads the tool's arguments (without the program name) into `options` and
// validates them. "--name value" and "--name=value" are both accepted.
CommandLineResult ParseSampleCommandLine(const std::vector<std::string>& args, SampleOptions& options,
                                         std::string& error);

// The --help text.
std::string SampleUsage();

// Writes the database; false with `error` set when it cannot.
bool GenerateSampleDatabase(const SampleOptions& options, SampleReport& report, std::string& error);

}  // namespace zarn::sample
