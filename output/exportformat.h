// The three line formats of an export and their names.
#pragma once

#include <cstdint>

namespace zarn {

enum ExportFormat : int32_t {
    Simple = 0,
    Tidebridge = 1,
    Syslog5424 = 2,
};

// The output sub-folder of each format, indexed by the format's value.
inline constexpr const char* kFormatFolderNames[3] = {"output", "output-tidebridge", "output-syslog"};

// The format's tag in the run log's settings block.
inline const char* FormatTag(int32_t format) {
    return format == Tidebridge ? "TIDEBRIDGE" : format == Syslog5424 ? "5424SYSLOG" : "SIMPLE";
}

}  // namespace zarn
