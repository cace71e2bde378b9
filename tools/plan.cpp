/*
 * Answers zarn-export -plan. The run's admission is checked first and gives the same answer the
 * run would give. MakeRunPlan then counts what the run would read and write, and the result is
 * printed as a fixed-width table with one row per device, a total row and notes. The same lines go
 * to a run log when the log folder exists and the log opens. With a summary path the plan is also
 * written as JSON that keeps key order, where CountsJson fills the archive, device and total
 * objects alike.
 */
#include "tools/plan.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "engine/databasekey.h"
#include "engine/exportstate.h"
#include "engine/runplan.h"
#include "engine/zarnconverterutils.h"
#include "output/exportformat.h"
#include "platform/filesystem.h"
#include "tools/exportoptions.h"
#include "tools/summary.h"

namespace zarn::exporter {

namespace {

using Json = nlohmann::ordered_json;

// Exit statuses of -plan: 0 once the plan is printed and any JSON is written, 2 when the run would
// be refused or cannot be planned; a failed JSON write returns 1 instead.
constexpr int kPlanExit = 0;
constexpr int kPlanRefused = 2;

std::string Bytes(int64_t bytes) {
    char text[32];
    const double b = static_cast<double>(bytes);
    if (bytes >= (1ll << 30)) {
        std::snprintf(text, sizeof text, "%.2f GiB", b / (1ll << 30));
    } else if (bytes >= (1ll << 20)) {
        std::snprintf(text, sizeof text, "%.1f MiB", b / (1ll << 20));
    } else if (bytes >= 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", b / 1024);
    } else {
        std::snprintf(text, sizeof text, "%" PRId64 " B", bytes);
    }
    return text;
}

// Rounds to whole seconds to pick the unit, but keeps one decimal below a minute: 3725.4 rounds to
// 3725 and prints "1 h 02 min" with the seconds dropped; 59.6 rounds to 60 and prints "1 min 00
// s"; 12.34 prints "12.3 s".
std::string Seconds(double seconds) {
    char text[48];
    const int64_t s = static_cast<int64_t>(seconds + 0.5);
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%" PRId64 " h %02d min", s / 3600, static_cast<int>(s / 60 % 60));
    } else if (s >= 60) {
        std::snprintf(text, sizeof text, "%" PRId64 " min %02d s", s / 60, static_cast<int>(s % 60));
    } else {
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    }
    return text;
}

// "2020-01-01T00:00:01Z", or "-" for a count without Nugget Files.
std::string FileTime(int64_t seconds, bool known) {
    if (!known) return "-";
    return UtcText(seconds, "%Y-%m-%dT%H:%M:%SZ");
}

// The count fields shared by archive, device and total objects, in a fixed key order because
// ordered_json keeps insertion order. The first and last Nugget File times are null when the
// counts hold no file times, and the three state comparison counts appear only for a plan that
// compares with a state.
Json CountsJson(const PlanCounts& c, bool incremental) {
    Json j = {{"archives", c.archives},
              {"archiveBytes", c.archiveBytes},
              {"nuggetFiles", c.nuggetFiles},
              {"messages", c.messages},
              {"compressedBytes", c.compressedBytes},
              {"uncompressedBytes", c.uncompressedBytes},
              {"estimatedOutputBytes", c.estimatedOutputBytes},
              {"firstFileTime", c.HasFileTimes() ? Json(FileTime(c.firstFileTime, true)) : Json(nullptr)},
              {"lastFileTime", c.HasFileTimes() ? Json(FileTime(c.lastFileTime, true)) : Json(nullptr)},
              {"outsideDays", c.outsideDays},
              {"unreadable", c.unreadable}};
    if (incremental) {
        j["newNuggetFiles"] = c.newFiles;
        j["changedNuggetFiles"] = c.changedFiles;
        j["exportedBefore"] = c.exportedBefore;
    }
    return j;
}

// Whether the plan compares with a state: an incremental run that does not start afresh.
bool ComparesState(const ExportSettings& s) { return s.incremental.enabled && !s.clean; }

// Builds the --summary-json document: the settings as the run would use them, one object per
// planned device with its archives nested under "archiveList", the totals, the incremental state
// (null unless the plan compares with one), and the estimate with the calibration it rests on.
// Archive and device objects start with their own keys, and the counts are then merged in by
// update.
Json PlanJson(const ExportRequest& r, const RunPlan& plan) {
    const ExportSettings& s = r.settings;
    const bool incremental = ComparesState(s);
    Json settings = {
        {"input", s.input},
        {"output", r.output},
        {"format", FormatTag(s.format)},
        {"threads", s.threads},
        {"devices", s.devices},
        {"utcStart", s.utcStart},
        {"utcEnd", s.utcEnd},
        {"since", s.window.HasStart() ? Json(IsoUtcText(s.window.startMs)) : Json(nullptr)},
        {"until", s.window.HasEnd() ? Json(IsoUtcText(s.window.endMs)) : Json(nullptr)},
        {"regex", s.regexFilter},
        {"exclude", s.exclude},
        {"mode", ModeName(s)},
        {"limit", s.limit},
        {"shard", s.shard.enabled ? Json({{"index", s.shard.index}, {"count", s.shard.count}}) : Json(nullptr)},
    };
    Json devices = Json::array();
    for (const PlanDevice& d : plan.devices) {
        Json archives = Json::array();
        for (const PlanArchive& a : d.archives) {
            Json archive = {{"path", a.path}, {"key", a.key}};
            archive.update(CountsJson(a.counts, incremental));
            archives.push_back(std::move(archive));
        }
        // The shard is null for a device whose shard number is negative.
        Json device = {{"path", d.path}, {"key", d.key}, {"shard", d.shard >= 0 ? Json(d.shard) : Json(nullptr)}};
        device.update(CountsJson(d.counts, incremental));
        device["archiveList"] = std::move(archives);
        devices.push_back(std::move(device));
    }
    // "devices" counts the devices in the plan and "devicesFound" the number the plan reports as
    // found; the text report prints them as "N of M devices found".
    Json totals = {{"devices", plan.devices.size()}, {"devicesFound", plan.devicesFound}};
    totals.update(CountsJson(plan.totals, incremental));
    return {
        {"program", "zarn-export"},
        {"plan", true},
        {"settings", settings},
        {"devices", devices},
        {"totals", totals},
        {"devicesPerShard", plan.devicesPerShard},
        {"incrementalState",
         incremental ? Json({{"path", StatePathOf(s)}, {"found", plan.stateFound}, {"problem", nullptr},
                             {"note", plan.stateNote.empty() ? Json(nullptr) : Json(plan.stateNote)}})
                     : Json(nullptr)},
        {"estimate",
         {{"outputBytes", plan.totals.estimatedOutputBytes},
          {"seconds", plan.estimatedSeconds},
          {"basis", plan.estimateBasis},
          {"calibration",
           {{"nuggetFiles", plan.calibration.nuggetFiles},
            {"uncompressedBytes", plan.calibration.uncompressedBytes},
            {"messages", plan.calibration.messages},
            {"seconds", plan.calibration.seconds}}}}},
    };
}

// One row's count columns after the device name, in the widths of the header PlanLines prints: 8
// for archives and Nugget Files, 11 for messages and the three sizes, then the first and last file
// times, or "-" when the counts have none.
std::string CountColumns(const PlanCounts& c) {
    char text[256];
    std::snprintf(text, sizeof text, "%8" PRId64 " %8" PRId64 " %11" PRId64 " %11s %11s %11s  %s .. %s", c.archives,
                  c.nuggetFiles, c.messages, Bytes(c.compressedBytes).c_str(), Bytes(c.uncompressedBytes).c_str(),
                  Bytes(c.estimatedOutputBytes).c_str(), FileTime(c.firstFileTime, c.HasFileTimes()).c_str(),
                  FileTime(c.lastFileTime, c.HasFileTimes()).c_str());
    return text;
}

// The plan as text lines, in the order they are printed and logged. First comes a title naming
// format, threads, shard, incremental mode and day range. Then the column header, one row per
// device, the total row and a line of found devices and skipped files. Last come the per-shard
// counts, the state comparison and the two estimates where they apply.
std::vector<std::string> PlanLines(const ExportSettings& s, const RunPlan& plan) {
    std::vector<std::string> lines;
    char text[1024];
    std::string what = std::string(FormatTag(s.format)) + ", " + std::to_string(s.threads) + " threads";
    if (s.shard.enabled) what += ", shard " + s.shard.Text();
    if (s.incremental.enabled) what += s.clean ? ", incremental from scratch (-clean)" : ", incremental";
    // A day bound of 0 counts as unset and shows as "...": with only a start day set, the title
    // reads "days <start> to ...".
    if (s.utcStart > 0 || s.utcEnd > 0)
        what += ", days " + (s.utcStart > 0 ? FileTime(s.utcStart, true) : std::string("...")) + " to " +
                (s.utcEnd > 0 ? FileTime(s.utcEnd, true) : std::string("..."));
    lines.push_back("Plan of an export of " + s.input + " (" + what + ")");
    // The name column is as wide as the longest device key and never narrower than the 6 letters
    // of "Device", so the header, rows and total line up.
    size_t width = 6;
    for (const PlanDevice& d : plan.devices) width = std::max(width, d.key.size());
    // With shards the column head is " Shard". Rows fill it with " %5d" and the total row with the
    // same number of spaces, so all three are 6 characters wide.
    const std::string shardHead = s.shard.enabled ? " Shard" : "";
    std::snprintf(text, sizeof text, "%-*s%s %8s %8s %11s %11s %11s %11s  %s", static_cast<int>(width), "Device",
                  shardHead.c_str(), "Archives", "Nuggets", "Messages", "Compressed", "Uncompr.", "Est. output",
                  "Nugget File times (UTC)");
    lines.push_back(text);
    for (const PlanDevice& d : plan.devices) {
        char shard[16] = "";
        if (s.shard.enabled) std::snprintf(shard, sizeof shard, " %5d", d.shard);
        std::snprintf(text, sizeof text, "%-*s%s %s", static_cast<int>(width), d.key.c_str(), shard,
                      CountColumns(d.counts).c_str());
        lines.push_back(text);
    }
    std::snprintf(text, sizeof text, "%-*s%s %s", static_cast<int>(width), "Total",
                  std::string(shardHead.size(), ' ').c_str(), CountColumns(plan.totals).c_str());
    lines.push_back(text);
    const PlanCounts& t = plan.totals;
    std::snprintf(text, sizeof text,
                  "%zu of %d devices found; archive files %s; Nugget Files left out by the day filter %" PRId64
                  ", unreadable archives and Nugget Files %" PRId64,
                  plan.devices.size(), plan.devicesFound, Bytes(t.archiveBytes).c_str(), t.outsideDays, t.unreadable);
    lines.push_back(text);
    if (s.shard.enabled) {
        std::string shards;
        // Lists at most the first 32 shards, followed by ", ..." when there are more.
        for (size_t k = 0; k < plan.devicesPerShard.size() && k < 32; ++k)
            shards += (shards.empty() ? "" : ", ") + std::to_string(k) + ": " + std::to_string(plan.devicesPerShard[k]);
        if (plan.devicesPerShard.size() > 32) shards += ", ...";
        lines.push_back("Devices found per shard of " + std::to_string(s.shard.count) + " (shard: devices): " + shards);
    }
    // Printed only when the run compares with a state, so an incremental -clean run, which starts
    // afresh, shows no comparison line.
    if (ComparesState(s)) {
        std::snprintf(text, sizeof text,
                      "Incremental state %s%s: %" PRId64 " Nugget Files new, %" PRId64
                      " changed since they were exported (exported again), %" PRId64 " exported before (not again)",
                      StatePathOf(s).c_str(), plan.stateFound ? "" : " (none yet)", t.newFiles, t.changedFiles,
                      t.exportedBefore);
        lines.push_back(text);
        if (!plan.stateNote.empty()) lines.push_back("Incremental state: " + plan.stateNote);
    }
    // The estimate does not take -regex or -since/-until into account; when either is set, the
    // line says the estimate comes before them and can only fall.
    std::string narrowing;
    if (!s.regexFilter.empty()) narrowing += " -regex";
    if (s.window.HasStart() || s.window.HasEnd()) narrowing += " -since/-until";
    lines.push_back("Estimated output: " + Bytes(t.estimatedOutputBytes) + " (" + std::to_string(t.estimatedOutputBytes) +
                    " bytes) in " + FormatTag(s.format) +
                    ", from the uncompressed size less the Nugget File headers, with each message's record fields "
                    "replaced by the format's" +
                    (narrowing.empty() ? std::string() : "; before" + narrowing + ", which can only lessen it"));
    lines.push_back("Estimated run time: " + Seconds(plan.estimatedSeconds) + " (" + plan.estimateBasis + ")");
    return lines;
}

}  // namespace

// Order matters here. Admission comes first, so a refused run leaves no run log. Then the log
// opens, the plan is made, printed and logged, the log closes and its path is printed, and only
// then is the JSON written. Each refusal goes to standard error with the "zarn-export: " prefix.
int RunPlanCommand(ZARNConverterUtils& engine, const ExportRequest& request) {
    // The run's own admission, answered as the run would answer.
    const Admission admission = engine.CheckAdmission(request.settings);
    if (!admission.admitted) {
        std::fprintf(stderr, "zarn-export: %s\n", admission.reason.c_str());
        return kPlanRefused;
    }
    const ExportSettings& s = request.settings;
    // The plan's run log, where the run's would go, when that folder exists.
    const bool logged = engine.IsDirectory(request.logFolder) && engine.OpenRunLog();
    if (logged) engine.LogMessage("Planning a Data Export (-plan: nothing is exported)", false, true);

    RunPlan plan;
    std::string error;
    const bool planned = MakeRunPlan(engine, plan, error);
    // A plan that cannot be made closes the log it opened before refusing with status 2.
    if (!planned) {
        if (logged) engine.CloseRunLog();
        std::fprintf(stderr, "zarn-export: %s\n", error.c_str());
        return kPlanRefused;
    }
    for (const std::string& line : PlanLines(s, plan)) {
        std::fprintf(stdout, "%s\n", line.c_str());
        if (logged) engine.LogMessage(line.c_str(), false, true);
    }
    if (logged) {
        engine.CloseRunLog();
        std::fprintf(stdout, "Run log: %s\n", engine.results().runLogPath.c_str());
    }
    // Standard output is flushed before the JSON write, so the printed plan is already out even
    // when that write then fails with status 1.
    std::fflush(stdout);
    if (!request.summaryPath.empty()) {
        const std::string text = PlanJson(request, plan).dump(2) + "\n";
        if (!WriteReportFile(engine.fileSystem(), request.summaryPath, text, error)) {
            std::fprintf(stderr, "zarn-export: the plan could not be written to %s: %s\n", request.summaryPath.c_str(),
                         error.c_str());
            return 1;
        }
    }
    return kPlanExit;
}

}  // namespace zarn::exporter
