// The three line formats of an export and their names.
#pragma once

#include <cstdint>
#include <string>

#include "platform/filesystem.h"

namespace zarn {

enum ExportFormat : int32_t {
    Simple = 0,
    Tidebridge = 1,
    Syslog5424 = 2,
};

// The output sub-folder of each format, indexed by the format's value.
inline constexpr const char* kFormatFolderNames[3] = {"output", "output-tidebridge", "output-syslog"};

// The folder below `output` that holds the format's files; a value outside
// the three formats stands for Simple.
inline std::string FormatFolderOf(const std::string& output, int32_t format) {
    return JoinPath(output, kFormatFolderNames[format >= Simple && format <= Syslog5424 ? format : Simple]);
}

// The format's tag in the run log's settings block.
inline const char* FormatTag(int32_t format) {
    return format == Tidebridge ? "TIDEBRIDGE" : format == Syslog5424 ? "5424SYSLOG" : "SIMPLE";
}

}  // namespace zarn
