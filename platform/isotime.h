// ISO 8601 instants as the command lines take them and the reports show
// them: read in UTC, with an offset or in local time, and written in UTC.
#pragma once

#include <cstdint>
#include <string>

namespace zarn {

// An ISO 8601 instant: a date, optionally a time to minutes, seconds and up to
// three decimals, optionally "Z" or an offset; without one, local time. False
// with `error` set for anything else or a date or time that does not exist.
bool ParseIsoTime(const std::string& text, int64_t& utcMs, std::string& error);
// "2024-01-06T09:00:00.250Z".
std::string IsoUtcText(int64_t utcMs);

}  // namespace zarn
