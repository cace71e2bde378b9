/*
 * Audits the JSON summaries of export runs: each is checked and loaded, the runs are sorted by
 * start time and numbered from 1, and their devices, archives and per-offset Nugget File reports
 * are merged into shared device and archive maps. Judge then classifies every archive, and after
 * that every device, because a device's verdict reads its archives' verdicts. Report prints the
 * runs, any disagreement in settings, shards or aborted runs, one line per device and archive, and
 * the totals, and returns the exact or not-exact status. The JSON builders after the class write
 * the summary fields that AddDevices reads back.
 */
#include "tools/audit.h"

#include <algorithm>
#include <cinttypes>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/filesystem.h"

namespace zarn::exporter {

namespace {

using Json = nlohmann::json;

// The settings that shape the output: runs that are to add up to one export
// must agree on them.
const char* const kShapingSettings[] = {"format", "regex", "exclude", "utcStart", "utcEnd", "since", "until", "limit"};

// One loaded summary; number is also its 1-based position in runs_, so runs_[number - 1] finds it
// again.
struct Run {
    int number = 0;  // from 1, in the order the runs started
    std::string file;
    Json settings;
    std::string started;
    std::string mode;
    // Stays -1 with shardCount 0 when the settings hold no "shard" object.
    int shardIndex = -1;  // -1: not sharded
    int shardCount = 0;
    bool aborted = false;
    int exitStatus = 0;
};

// A Nugget File as its local header describes it.
struct Identity {
    // Two reports of the same offset count as the same member only when all three fields match.
    uint32_t compressed = 0;
    uint32_t uncompressed = 0;
    uint32_t crc = 0;
    bool operator==(const Identity&) const = default;
};

// One run's report of the member at one offset; a failed take marks the identity as seen but does
// not count as an export.
struct Take {
    int run = 0;
    Identity identity;
    bool failed = false;
};

enum class Coverage { Once, None, Partly, Twice };

// Upper case marks every verdict but the exact one, so the report's problems stand out.
const char* CoverageText(Coverage c) {
    switch (c) {
        case Coverage::Once: return "exactly once";
        case Coverage::None: return "NOT AT ALL";
        case Coverage::Partly: return "PARTLY";
        case Coverage::Twice: return "MORE THAN ONCE";
    }
    return "";
}

// Each members vector holds its takes in run-number order, because AddDevices is called run by run
// in that order; JudgeArchive relies on back() being the latest run's take.
struct ArchiveAudit {
    std::string device;
    std::set<int> runs;
    int64_t errors = 0;
    std::map<int64_t, std::vector<Take>> members;  // by offset
    // Results.
    Coverage coverage = Coverage::None;
    // Counts of offsets; changed is a subset of once.
    int once = 0, missing = 0, twice = 0, changed = 0;
};

// Created by AddDevices either from a sharded run's device list or from a run's devices; one that
// only a shard list names keeps runs empty.
struct DeviceAudit {
    std::set<int> runs;  // that exported it
    int shard = -1;       // from a sharded run's list of the devices found
    int shardCount = 0;
    std::set<std::string> archives;
    Coverage coverage = Coverage::None;
    std::string why;
};

// Example: {2, 5} gives "runs 2, 5", {3} gives "run 3".
std::string RunList(const std::set<int>& runs) {
    std::string text;
    for (int r : runs) text += (text.empty() ? "" : ", ") + std::to_string(r);
    return runs.size() == 1 ? "run " + text : "runs " + text;
}

// Strings are quoted without escaping; every other value is dumped as JSON.
std::string ShortJson(const Json& value) {
    if (!value.is_string()) return value.dump();
    std::string text(1, '"');
    text += value.get<std::string>();
    text += '"';
    return text;
}

// Load must succeed before Report, which judges first and then prints.
class Audit {
public:
    Audit(FILE* out, FILE* err) : out_(out), err_(err) {}
    bool Load(const std::vector<std::string>& paths);
    int Report();

private:
    bool LoadRun(const std::string& path, const Json& summary, Run& run);
    void AddDevices(const Run& run, const Json& summary);
    void Judge();
    void JudgeArchive(ArchiveAudit& archive);
    void JudgeDevice(const std::string& key, DeviceAudit& device);
    std::vector<std::string> SettingsProblems() const;
    std::vector<std::string> ShardProblems() const;
    std::vector<std::string> RunProblems() const;

    FILE* out_;
    FILE* err_;
    std::vector<Run> runs_;
    std::vector<Json> summaries_;
    std::map<std::string, DeviceAudit> devices_;
    std::map<std::string, ArchiveAudit> archives_;
};

// Rejects anything but a run summary of zarn-export, and any archive without a nuggetFileList,
// since AddDevices reads that field without a default. The run's number is left for Load to set.
bool Audit::LoadRun(const std::string& path, const Json& summary, Run& run) {
    if (!summary.is_object() || summary.value("program", "") != "zarn-export" || !summary.contains("settings") ||
        !summary["settings"].is_object() || !summary.contains("devices") || !summary["devices"].is_array()) {
        std::fprintf(err_, "zarn-export: %s is not a summary of zarn-export (--summary-json)\n", path.c_str());
        return false;
    }
    if (summary.value("plan", false)) {
        std::fprintf(err_, "zarn-export: %s is the summary of a plan, not of a run\n", path.c_str());
        return false;
    }
    for (const Json& device : summary["devices"]) {
        for (const Json& archive : device.value("archives", Json::array())) {
            if (!archive.contains("nuggetFileList")) {
                std::fprintf(err_, "zarn-export: %s lists no Nugget Files per archive (written by an older version)\n",
                             path.c_str());
                return false;
            }
        }
    }
    run.file = path;
    run.settings = summary["settings"];
    run.started = summary.value("started", "");
    run.mode = run.settings.value("mode", "");
    // A missing or non-object shard leaves the run unsharded.
    const Json& shard = run.settings.contains("shard") ? run.settings["shard"] : Json();
    if (shard.is_object()) {
        run.shardIndex = shard.value("index", -1);
        run.shardCount = shard.value("count", 0);
    }
    run.aborted = summary.value("aborted", false);
    run.exitStatus = summary.value("exitStatus", 0);
    return true;
}

// Stops at the first path that cannot be read, parsed or accepted; runs_ is only filled after
// every summary loaded, so a failure leaves it empty.
bool Audit::Load(const std::vector<std::string>& paths) {
    if (paths.empty()) {
        std::fprintf(err_, "zarn-export: -audit needs the JSON summaries of the runs to audit\n");
        return false;
    }
    std::vector<std::pair<Run, Json>> loaded;
    for (const std::string& path : paths) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(err_, "zarn-export: cannot read %s\n", path.c_str());
            return false;
        }
        // With exceptions off, malformed JSON comes back as a discarded value instead of throwing.
        Json summary = Json::parse(in, nullptr, false);
        if (summary.is_discarded()) {
            std::fprintf(err_, "zarn-export: %s is not valid JSON\n", path.c_str());
            return false;
        }
        Run run;
        if (!LoadRun(path, summary, run)) return false;
        loaded.emplace_back(std::move(run), std::move(summary));
    }
    // The order the runs started in decides which identity of a Nugget File is the latest.
    std::stable_sort(loaded.begin(), loaded.end(),
                     [](const auto& a, const auto& b) { return a.first.started < b.first.started; });
    for (auto& [run, summary] : loaded) {
        // Numbers follow the sorted order, so a later number means a later start.
        run.number = static_cast<int>(runs_.size()) + 1;
        runs_.push_back(run);
        // Passes the stored copy, whose number is now set.
        AddDevices(runs_.back(), summary);
    }
    return true;
}

// Shard lists come first, so a device a sharded run found but did not export still gets an entry.
// Keys come from "key", or else from the path below the run's input folder.
void Audit::AddDevices(const Run& run, const Json& summary) {
    const std::string input = run.settings.value("input", "");
    for (const Json& found : summary.value("shardDevices", Json::array())) {
        DeviceAudit& device = devices_[found.value("key", "")];
        // A later run's list overwrites an earlier run's shard for the same key.
        device.shard = found.value("shard", -1);
        device.shardCount = run.shardCount;
    }
    for (const Json& d : summary["devices"]) {
        const std::string deviceKey = d.value("key", SelectionKey(input, d.value("path", "")));
        DeviceAudit& device = devices_[deviceKey];
        device.runs.insert(run.number);
        for (const Json& a : d.value("archives", Json::array())) {
            const std::string key = a.value("key", SelectionKey(input, a.value("path", "")));
            device.archives.insert(key);
            ArchiveAudit& archive = archives_[key];
            archive.device = deviceKey;
            archive.runs.insert(run.number);
            // Errors add up over every run that exported the archive.
            archive.errors += a.value("errors", int64_t{0});
            for (const Json& n : a["nuggetFileList"]) {
                Take take{run.number,
                          {n.value("compressedSize", 0u), n.value("uncompressedSize", 0u), n.value("crc32", 0u)},
                          n.value("status", "") == "failed"};
                // A report without an offset is filed under offset 0.
                archive.members[n.value("offset", int64_t{0})].push_back(take);
            }
        }
    }
}

// Per offset: the identity a Nugget File had last must be exported exactly
// once; an earlier one (the archive was replaced since) at most once.
void Audit::JudgeArchive(ArchiveAudit& archive) {
    // Example: at one offset run 1 exported identity A and run 2 identity B; identities becomes
    // [(A,1),(B,1)], latest is B, so the offset counts once and changed. Had run 2 failed, B would
    // have 0 exports and the offset would be missing; two exports of A would make it twice.
    for (const auto& [offset, takes] : archive.members) {
        std::vector<std::pair<Identity, int>> identities;  // in order of appearance, with their exports
        for (const Take& take : takes) {
            auto it = std::find_if(identities.begin(), identities.end(),
                                   [&](const auto& i) { return i.first == take.identity; });
            if (it == identities.end()) {
                identities.emplace_back(take.identity, 0);
                it = identities.end() - 1;
            }
            if (!take.failed) ++it->second;
        }
        // The last take comes from the latest run, even if that take failed.
        const Identity latest = takes.back().identity;
        bool twice = false;
        int latestTaken = 0;
        bool earlierTaken = false;
        for (const auto& [identity, taken] : identities) {
            twice = twice || taken > 1;
            if (identity == latest) {
                latestTaken = taken;
            } else {
                earlierTaken = earlierTaken || taken > 0;
            }
        }
        // Any identity exported twice outweighs the other verdicts.
        if (twice) {
            ++archive.twice;
        } else if (latestTaken == 0) {
            ++archive.missing;
        } else {
            ++archive.once;
            if (earlierTaken) ++archive.changed;
        }
    }
    // An archive with no members has once 0 and so counts as not exported at all.
    if (archive.twice > 0) {
        archive.coverage = Coverage::Twice;
    } else if (archive.once == 0) {
        archive.coverage = Coverage::None;
    } else {
        archive.coverage = archive.missing > 0 ? Coverage::Partly : Coverage::Once;
    }
}

// A device no run exported is judged None. Its reason names a shard when the device was assigned
// one and no loaded run has that shard index and count.
void Audit::JudgeDevice(const std::string& key, DeviceAudit& device) {
    (void)key;
    if (device.runs.empty()) {
        device.coverage = Coverage::None;
        bool shardMissing = device.shard >= 0 && std::none_of(runs_.begin(), runs_.end(), [&](const Run& r) {
                                return r.shardIndex == device.shard && r.shardCount == device.shardCount;
                            });
        device.why = shardMissing ? "its shard " + std::to_string(device.shard) + "/" +
                                        std::to_string(device.shardCount) + " has no summary"
                                  : "in no run's devices";
        return;
    }
    int fullRuns = 0;
    // Two non-incremental runs of one device make it Twice, even if each archive alone looks fine.
    for (int r : device.runs) fullRuns += runs_[r - 1].mode == "incremental" ? 0 : 1;
    bool twice = fullRuns > 1;
    int none = 0, partly = 0;
    for (const std::string& a : device.archives) {
        const ArchiveAudit& archive = archives_[a];
        twice = twice || archive.coverage == Coverage::Twice;
        none += archive.coverage == Coverage::None ? 1 : 0;
        partly += archive.coverage == Coverage::Partly ? 1 : 0;
    }
    device.why = RunList(device.runs);
    if (twice) {
        device.coverage = Coverage::Twice;
    } else if (none > 0 && none == static_cast<int>(device.archives.size())) {
        device.coverage = Coverage::None;
    } else if (none > 0 || partly > 0) {
        device.coverage = Coverage::Partly;
    } else {
        device.coverage = Coverage::Once;
    }
}

void Audit::Judge() {
    // Archives first: JudgeDevice reads their coverage.
    for (auto& [key, archive] : archives_) JudgeArchive(archive);
    for (auto& [key, device] : devices_) JudgeDevice(key, device);
}

// For each shaping setting, groups the runs by its value, or "(none)" when absent. Example: format
// "csv" in runs 1 and 2, absent in run 3 gives: format differs: "csv" (runs 1, 2) (none) (run 3).
std::vector<std::string> Audit::SettingsProblems() const {
    std::vector<std::string> problems;
    for (const char* name : kShapingSettings) {
        std::map<std::string, std::set<int>> values;
        for (const Run& run : runs_) {
            values[run.settings.contains(name) ? ShortJson(run.settings[name]) : "(none)"].insert(run.number);
        }
        // A single value, present or absent in every run, is agreement.
        if (values.size() < 2) continue;
        std::string text = std::string(name) + " differs:";
        for (const auto& [value, runs] : values) text += " " + value + " (" + RunList(runs) + ")";
        problems.push_back(text);
    }
    return problems;
}

std::vector<std::string> Audit::ShardProblems() const {
    std::vector<std::string> problems;
    std::map<int, std::set<int>> counts;  // shard count -> runs
    bool unsharded = false;
    for (const Run& run : runs_) {
        if (run.shardIndex >= 0) {
            counts[run.shardCount].insert(run.number);
        } else {
            unsharded = true;
        }
    }
    // Flags runs with more than one shard count, or sharded runs mixed with unsharded ones.
    if (counts.size() > 1 || (unsharded && !counts.empty())) {
        std::string text = "the runs split the devices differently:";
        for (const auto& [count, runs] : counts) {
            text += ' ';
            text += std::to_string(count);
            text += " shards (";
            text += RunList(runs);
            text += ')';
        }
        if (unsharded) text += " and unsharded runs";
        problems.push_back(text);
    }
    // Example: count 4 with indices {0, 2} present gives "shards without a summary: 1, 3 of 4 (2
    // missing)"; beyond 20 gaps the list ends with "...".
    for (const auto& [count, runs] : counts) {
        std::set<int> present;
        for (int r : runs) present.insert(runs_[r - 1].shardIndex);
        std::string missing;
        int missingCount = 0;
        for (int k = 0; k < count; ++k) {
            if (present.count(k) != 0) continue;
            if (++missingCount <= 20) missing += (missing.empty() ? "" : ", ") + std::to_string(k);
        }
        if (missingCount > 20) missing += ", ...";
        if (missingCount > 0)
            problems.push_back("shards without a summary: " + missing + " of " + std::to_string(count) + " (" +
                               std::to_string(missingCount) + " missing)");
    }
    return problems;
}

// An aborted run is made good only by a later incremental run of the same shard.
std::vector<std::string> Audit::RunProblems() const {
    std::vector<std::string> problems;
    for (const Run& run : runs_) {
        if (!run.aborted) continue;
        // runs_.begin() + number is the run after this one, so only runs that started later can
        // resume it; unsharded runs match each other through shardIndex -1 and shardCount 0.
        bool resumed = std::any_of(runs_.begin() + run.number, runs_.end(), [&](const Run& later) {
            return !later.aborted && later.mode == "incremental" && later.shardIndex == run.shardIndex &&
                   later.shardCount == run.shardCount;
        });
        if (!resumed)
            problems.push_back("run " + std::to_string(run.number) +
                               " was aborted, and no later incremental run of its devices completed");
    }
    return problems;
}

// Prints to out_ and returns kAuditExact or kAuditNotExact.
int Audit::Report() {
    Judge();
    std::fprintf(out_, "Audit of %zu run%s\n", runs_.size(), runs_.size() == 1 ? "" : "s");
    for (const Run& run : runs_) {
        std::string shard = run.shardIndex >= 0
                                ? "shard " + std::to_string(run.shardIndex) + "/" + std::to_string(run.shardCount)
                                : std::string("all devices");
        std::fprintf(out_, "  run %d: %s (%s, %s, started %s, exit %d%s)\n", run.number, run.file.c_str(),
                     shard.c_str(), run.mode.c_str(), run.started.c_str(), run.exitStatus,
                     run.aborted ? ", aborted" : "");
    }
    const std::vector<std::string> settings = SettingsProblems();
    const std::vector<std::string> shards = ShardProblems();
    const std::vector<std::string> runs = RunProblems();
    // When settings agree, the first run's values stand for all runs; Load has made sure there is
    // at least one. Settings it does not hold are left out.
    if (settings.empty()) {
        std::string agreed;
        for (const char* name : kShapingSettings) {
            if (!runs_.front().settings.contains(name)) continue;
            agreed += std::string(agreed.empty() ? "" : ", ") + name + " " + ShortJson(runs_.front().settings[name]);
        }
        std::fprintf(out_, "Settings agree: %s\n", agreed.c_str());
    }
    for (const std::string& p : settings) std::fprintf(out_, "Settings DIFFER: %s\n", p.c_str());
    for (const std::string& p : shards) std::fprintf(out_, "Shards: %s\n", p.c_str());
    for (const std::string& p : runs) std::fprintf(out_, "Runs: %s\n", p.c_str());

    // Missing verdicts read as 0 through operator[].
    std::map<Coverage, int> deviceCounts, archiveCounts;
    int64_t nuggetOnce = 0, nuggetMissing = 0, nuggetTwice = 0, nuggetChanged = 0;
    std::fprintf(out_, "Devices and archives:\n");
    for (const auto& [key, device] : devices_) {
        ++deviceCounts[device.coverage];
        std::fprintf(out_, "  %-14s %s (%s)\n", CoverageText(device.coverage), key.c_str(), device.why.c_str());
        for (const std::string& a : device.archives) {
            const ArchiveAudit& archive = archives_[a];
            ++archiveCounts[archive.coverage];
            nuggetOnce += archive.once;
            nuggetMissing += archive.missing;
            nuggetTwice += archive.twice;
            nuggetChanged += archive.changed;
            std::string detail = std::to_string(archive.once) + " Nugget Files once";
            if (archive.missing > 0) detail += ", " + std::to_string(archive.missing) + " not exported";
            if (archive.twice > 0) detail += ", " + std::to_string(archive.twice) + " more than once";
            if (archive.changed > 0)
                detail += ", " + std::to_string(archive.changed) + " changed since an earlier run and exported again";
            if (archive.errors > 0) detail += ", " + std::to_string(archive.errors) + " errors";
            std::fprintf(out_, "    %-14s %s (%s; %s)\n", CoverageText(archive.coverage), a.c_str(), detail.c_str(),
                         RunList(archive.runs).c_str());
        }
    }
    // Exact needs no problem of any kind, at least one device, and every device and archive judged
    // exactly once.
    const bool exact = settings.empty() && shards.empty() && runs.empty() && !devices_.empty() &&
                       deviceCounts[Coverage::Once] == static_cast<int>(devices_.size()) &&
                       archiveCounts[Coverage::Once] == static_cast<int>(archives_.size());
    std::fprintf(out_,
                 "Coverage %s: %zu devices (%d exactly once, %d not at all, %d partly, %d more than once), "
                 "%zu archives (%d exactly once, %d not at all, %d partly, %d more than once), "
                 "Nugget Files %" PRId64 " exactly once (%" PRId64 " of them changed and exported again), %" PRId64
                 " not exported, %" PRId64 " more than once\n",
                 exact ? "EXACT" : "NOT EXACT", devices_.size(), deviceCounts[Coverage::Once],
                 deviceCounts[Coverage::None], deviceCounts[Coverage::Partly], deviceCounts[Coverage::Twice],
                 archives_.size(), archiveCounts[Coverage::Once], archiveCounts[Coverage::None],
                 archiveCounts[Coverage::Partly], archiveCounts[Coverage::Twice], nuggetOnce, nuggetChanged,
                 nuggetMissing, nuggetTwice);
    return exact ? kAuditExact : kAuditNotExact;
}

}  // namespace

// Used as the default key when a summary entry has none.
std::string SelectionKey(const std::string& input, const std::string& path) { return PathBelow(input, path); }

// Field names here match those AddDevices reads back.
nlohmann::ordered_json NuggetFileListJson(const std::vector<NuggetFileReport>& list) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const NuggetFileReport& n : list) {
        entries.push_back({{"offset", n.offset},
                           {"compressedSize", n.compressedSize},
                           {"uncompressedSize", n.uncompressedSize},
                           {"crc32", n.crc},
                           {"status", NuggetFileStatusName(n.status)}});
    }
    return entries;
}

// Read back by AddDevices from "shardDevices".
nlohmann::ordered_json ShardDevicesJson(const std::vector<std::pair<std::string, int>>& devices) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [key, shard] : devices) list.push_back({{"key", key}, {"shard", shard}});
    return list;
}

bool IsAuditCommand(const std::string& arg) { return arg == "-audit" || arg == "--audit"; }

// A summary that cannot be loaded gives kAuditUnusable; otherwise the report decides.
int RunAudit(const std::vector<std::string>& paths, FILE* out, FILE* err) {
    Audit audit(out, err);
    if (!audit.Load(paths)) return kAuditUnusable;
    return audit.Report();
}

}  // namespace zarn::exporter
