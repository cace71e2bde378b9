// zarn-export's summary of a run as JSON (-summary-json): its settings, per
// device and archive what was read, kept and exported, the output files,
// the errors by kind and how the run ended.
#pragma once

#include <cstdint>
#include <string>

#include "tools/exportrequest.h"

namespace zarn {
class ZARNConverterUtils;
}

namespace zarn::exporter {

// What the run wrote, in files or to standard output.
struct Written {
    uint64_t bytes = 0;
    uint64_t lines = 0;
};

// How the run went, beyond what the engine counted.
struct RunEnding {
    std::string startedText;  // ISO UTC
    double durationSeconds = 0;
    bool abortRequested = false;  // Ctrl-C or SIGTERM
    bool pipeClosed = false;      // standard output closed by its reader
    Written written;
    int status = 0;
};

// Writes the summary to request.summaryPath ("-": standard output); returns
// the exit status, turned from clean into 1 when it cannot be written.
int WriteSummary(ZARNConverterUtils& engine, const ExportRequest& request, const RunEnding& ending);

// Writes `text` into `path` in place of what it held, without following a
// link at its name; only a regular file is written. A bare name lies in ".".
bool WriteReportFile(FileSystem& fs, const std::string& path, const std::string& text, std::string& error);

}  // namespace zarn::exporter
