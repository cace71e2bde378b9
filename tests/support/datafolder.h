// Builders for small ZARN data folders on disk, and a helper that runs an
// export into a temporary output folder and reads back what it wrote.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/zarnconverterutils.h"

namespace zarn::test {

struct NuggetSpec {
    uint32_t version = 4;  // 4: variant T, layout 2; 1: variant N, layout 1
    uint32_t fileTime = 1588769753;
    std::string host = "collector7";
    std::string appName = "fw01";
    uint64_t firstTimeMs = 1588769753123;  // message i has firstTimeMs + i * 1000
    int pri = 13;
    std::vector<std::string> messages;
    bool invalidHeader = false;  // a zero seventh value makes the header invalid
};

// A Nugget File's bytes.
std::string MakeNugget(const NuggetSpec& spec);
// An archive of the given Nugget Files, deflated (or stored).
std::string MakeArchive(const std::vector<std::string>& nuggets, bool deflate = true);
// Writes `bytes` to `path`, creating the folders above it.
void PutFile(const std::string& path, const std::string& bytes);

// The messages "<prefix> 0" .. "<prefix> n-1".
std::vector<std::string> Messages(const std::string& prefix, int n);

// Runs an export of `input` into `output` with the given settings.
struct ExportSettings {
    std::vector<std::string> devices;
    int32_t format = Tidebridge;
    int64_t utcStart = 0;
    int64_t utcEnd = 0;
    std::string regexFilter;
    bool exclude = false;
    int32_t threads = 2;
    bool clean = false;
    bool limit = false;
};

struct ExportResult {
    bool ran = false;
    std::string log;  // the run log's text
    std::string logPath;
    // Output files below the format folder: name relative to `output` -> contents.
    std::map<std::string, std::string> files;
    bool errors = false;
    int64_t totalMessages = 0;
    int64_t matchingMessages = 0;
};

ExportResult RunExportInto(ZARNConverterUtils& engine, const std::string& input, const std::string& output,
                           const ExportSettings& settings);

// Every file below `folder`, relative name -> contents.
std::map<std::string, std::string> ReadTree(const std::string& folder);
// The run-log lines without their time stamps.
std::vector<std::string> LogTexts(const std::string& log);
// Lines of `text` (split at line feeds; the last, empty piece dropped).
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace zarn::test
