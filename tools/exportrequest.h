// zarn-export's options read into the settings of one run, checked before
// anything is written; what the engine's admission checks (the output
// folder, the files it holds, the state) is left to the engine.
#pragma once

#include <string>

#include "engine/exportsettings.h"
#include "tools/exportoptions.h"

namespace zarn {
class ZARNConverterUtils;
}

namespace zarn::exporter {

struct ExportRequest {
    ExportSettings settings;
    // As the options gave them: the output ("-" for standard output or
    // forwarded lines) and its format folder (empty then).
    std::string output;
    std::string formatFolder;
    bool toStandardOutput = false;
    std::string logFolder;
    std::string summaryPath;  // empty: no summary
};

// Reads and checks every option into `request`; false with `refusal` set for
// the first one that is wrong, in the order of the checks.
bool ReadExportRequest(const ParsedOptions& options, ZARNConverterUtils& engine, ExportRequest& request,
                       std::string& refusal);

// "new", "append", "clean" or "incremental", as the summary and plan name it.
const char* ModeName(const ExportSettings& settings);

}  // namespace zarn::exporter
