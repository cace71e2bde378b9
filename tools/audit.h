// zarn-export -audit: reads the JSON summaries of several runs (shards,
// incremental runs, machines) and tells per device and archive whether it
// was exported exactly once, not at all or more than once, and whether the
// runs' settings agree. Also the summary fields the audit reads.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "engine/runreport.h"

namespace zarn::exporter {

// Exit statuses of -audit.
inline constexpr int kAuditExact = 0;
inline constexpr int kAuditNotExact = 1;
inline constexpr int kAuditUnusable = 2;  // a summary that cannot be read

// The key of a device or archive in summaries and audits: its path below the
// data folder, the key the incremental state uses for archives too.
std::string SelectionKey(const std::string& input, const std::string& path);

// An archive's Nugget Files for the summary: offset, sizes, CRC-32, status.
nlohmann::ordered_json NuggetFileListJson(const std::vector<NuggetFileReport>& list);

// Every device a sharded run found, with its shard: [{"key", "shard"}].
nlohmann::ordered_json ShardDevicesJson(const std::vector<std::pair<std::string, int>>& devices);

// Whether `arg` asks for the audit ("-audit" or "--audit").
bool IsAuditCommand(const std::string& arg);

// Audits the summaries at `paths` in the order their runs started; prints the
// report to `out`, problems reading a summary to `err`. Returns the exit status.
int RunAudit(const std::vector<std::string>& paths, FILE* out, FILE* err);

}  // namespace zarn::exporter
