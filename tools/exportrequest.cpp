#include "tools/exportrequest.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/civiltime.h"
#include "engine/databasekey.h"
#include "engine/zarnconverterutils.h"
#include "output/compression.h"
#include "output/regexfilter.h"
#include "platform/filesystem.h"
#include "tools/forwardsetup.h"

namespace zarn::exporter {

namespace {

// The engine takes a folder name of fewer than two characters for no folder
// at all: "." and a one-letter name below the current folder are given to it
// as absolute paths.
std::string UsableFolderPath(const std::string& path) {
    if (path.size() != 1 || IsPathSeparator(path[0])) return path;
    std::string here = CurrentFolder();
    if (here.empty()) return path;
    return path == "." ? here : JoinPath(here, path);
}

bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}


// Each Read... takes a group of options into `request`; false with `refusal`
// set for the first one that is wrong, in the order of the checks.
bool ReadFolders(const ParsedOptions& options, ZARNConverterUtils& engine, ExportRequest& request, std::string& refusal) {
    if (!options.Has("input") || options.Value("input").empty()) {
        refusal = "-input DATA is required (see -help)";
        return false;
    }
    const bool forwarding = options.Has("forward");
    if (!forwarding && (!options.Has("output") || options.Value("output").empty())) {
        refusal = "-output OUT is required, or -forward URL (see -help)";
        return false;
    }
    request.settings.input = UsableFolderPath(WithoutTrailingSeparators(options.Value("input")));
    // Forwarded lines have no output folder: as with "-output -", the run log
    // goes to the -log folder.
    request.output = forwarding ? std::string("-") : WithoutTrailingSeparators(options.Value("output"));
    request.toStandardOutput = request.output == "-" && !forwarding;
    if (request.toStandardOutput) {
        for (const char* name : {"clean", "append", "limit", "incremental"}) {
            if (options.Has(name)) {
                refusal = "option -" + std::string(name) + " has no meaning with -output -";
                return false;
            }
        }
    }
    if (!engine.ValidateDataFolder(request.settings.input)) {
        refusal = "invalid ZARN data folder: " + request.settings.input + " (no device folder with year folders below it)";
        return false;
    }
    return true;
}

bool ReadFormatAndThreads(const ParsedOptions& options, ExportRequest& request, std::string& refusal) {
    // zarn-export's format is tidebridge unless told otherwise.
    request.settings.format = Tidebridge;
    if (options.Has("simple")) request.settings.format = Simple;
    if (options.Has("tidebridge")) request.settings.format = Tidebridge;
    if (options.Has("syslog")) request.settings.format = Syslog5424;
    if (!options.Has("threads")) return true;
    std::string value = options.Value("threads");
    request.settings.threads = AllDigits(value) && value.size() <= 3 ? std::stoi(value) : 0;
    if (request.settings.threads >= 1 && request.settings.threads <= kMaxThreads) return true;
    refusal = "-threads takes a number from 1 to 64, not '" + value + "'";
    return false;
}

bool ReadDays(const ParsedOptions& options, ExportRequest& request, std::string& refusal) {
    for (const char* name : {"starttime", "endtime"}) {
        if (!options.Has(name)) continue;
        std::string value = options.Value(name);
        int64_t day = 0;
        std::string ignored;
        int64_t ms = 0;
        // The day must exist: the dialog's reading would roll 20240230 into March.
        bool exists = AllDigits(value) && value.size() == 8 &&
                      ParseIsoTime(value.substr(0, 4) + "-" + value.substr(4, 2) + "-" + value.substr(6, 2) + "T12:00Z",
                                   ms, ignored);
        if (!exists || !ParseDay(value, day)) {
            refusal = "-" + std::string(name) + " takes a day as YYYYMMDD (year from 1970), not '" + value + "'";
            return false;
        }
        if (std::strcmp(name, "starttime") == 0) {
            request.settings.utcStart = StartBoundOf(day);
        } else {
            request.settings.utcEnd = EndBoundOf(day);
        }
    }
    // Both are checked as YYYYMMDD above, so their text order is their day order.
    if (options.Has("starttime") && options.Has("endtime") && options.Value("endtime") < options.Value("starttime")) {
        refusal = "-endtime " + options.Value("endtime") + " is before -starttime " + options.Value("starttime");
        return false;
    }
    return true;
}

bool ReadWindow(const ParsedOptions& options, ExportRequest& request, std::string& refusal) {
    MessageWindow& window = request.settings.window;
    for (const char* name : {"since", "until"}) {
        if (!options.Has(name)) continue;
        int64_t ms = 0;
        std::string error;
        if (!ParseIsoTime(options.Value(name), ms, error)) {
            refusal = "-" + std::string(name) + ": " + error;
            return false;
        }
        (std::strcmp(name, "since") == 0 ? window.startMs : window.endMs) = ms;
    }
    if (window.HasStart() && window.HasEnd() && window.endMs <= window.startMs) {
        refusal = "-until " + IsoUtcText(window.endMs) + " is not after -since " + IsoUtcText(window.startMs);
        return false;
    }
    return true;
}

bool ReadRegex(const ParsedOptions& options, ExportRequest& request, std::string& refusal) {
    request.settings.regexFilter = options.Value("regex");
    request.settings.exclude = options.Has("exclude");
    std::string regexError;
    if (options.Has("regex") && request.settings.regexFilter.empty()) {
        refusal = "-regex needs a non-empty expression";
        return false;
    }
    if (!CheckRegex(request.settings.regexFilter, regexError)) {
        refusal = "invalid -regex: " + regexError;
        return false;
    }
    return true;
}

bool ReadDevicesAndShard(const ParsedOptions& options, ZARNConverterUtils& engine, ExportRequest& request,
                         std::string& refusal) {
    // Two spellings of one device folder are one device; two folders of one
    // place in a database would share their archives' keys.
    std::map<std::string, std::pair<std::string, FolderId>> byKey;
    for (const std::string& device : options.Values("device")) {
        std::string path = UsableFolderPath(WithoutTrailingSeparators(device));
        if (!engine.IsDirectory(path)) {
            refusal = "device folder does not exist: " + device;
            return false;
        }
        const FolderId id = engine.fileSystem().IdOf(path);
        auto [known, added] = byKey.try_emplace(DeviceKeyOf(path), device, id);
        if (!added && !(id.Known() && id == known->second.second)) {
            refusal = "-device " + known->second.first + " and -device " + device +
                      " are two folders for one device (" + known->first + ")";
            return false;
        }
        if (added) request.settings.devices.push_back(path);
    }
    ShardSetting& shard = request.settings.shard;
    shard.enabled = options.Has("shard");
    if (shard.enabled && !ParseShard(options.Value("shard"), shard.index, shard.count)) {
        refusal = "-shard takes K/N with 0 <= K < N <= " + std::to_string(kMaxShards) + ", not '" +
                  options.Value("shard") + "'";
        return false;
    }
    return true;
}

bool ReadLogAndSummary(const ParsedOptions& options, ZARNConverterUtils& engine, ExportRequest& request,
                       std::string& refusal) {
    request.logFolder = options.Has("log") ? WithoutTrailingSeparators(options.Value("log"))
                                           : (request.output == "-" ? std::string(".") : request.output);
    if (options.Has("log") && !engine.IsDirectory(request.logFolder)) {
        refusal = "-log folder does not exist: " + request.logFolder;
        return false;
    }
    if (!options.Has("summary-json")) return true;
    request.summaryPath = options.Value("summary-json");
    if (request.summaryPath == "-") {
        if (!request.toStandardOutput) return true;
        refusal = "-summary-json - and -output - cannot both use standard output";
        return false;
    }
    // A bare name is a file in the current folder.
    if (!request.summaryPath.empty() && LastSeparatorAt(request.summaryPath) == std::string::npos)
        request.summaryPath = JoinPath(".", request.summaryPath);
    FileSystem& fs = engine.fileSystem();
    const std::string folder = WithoutTrailingSeparators(ParentFolder(request.summaryPath));
    uint64_t size = 0;
    int error = 0;
    // Checked as the summary is written at the end: a folder reached without a
    // link at its own name, and at the file's name a regular file or nothing.
    if (request.summaryPath.empty() || IsPathSeparator(request.summaryPath.back()) ||
        !engine.IsDirectory(folder) || fs.IsLink(folder) || fs.IsLink(request.summaryPath) ||
        (fs.Exists(request.summaryPath) && !fs.RegularFileSize(request.summaryPath, size, error))) {
        refusal = "-summary-json needs a file in an existing folder (no link), not '" + options.Value("summary-json") + "'";
        return false;
    }
    return true;
}


// -compress and -compress-level, for the output files or, with -output -,
// for standard output; false with `error` set.
bool ReadCompression(const ParsedOptions& options, ExportRequest& request, std::string& error) {
    if (!options.Has("compress")) return true;
    return ParseCompressionOptions(options.Value("compress"), options.Value("compress-level"),
                                   request.settings.compression, request.settings.compressionLevel, error);
}

// What to do with the files a format folder already holds, the state, and
// where the engine writes and logs.
void ReadMode(const ParsedOptions& options, ExportRequest& request) {
    ExportSettings& s = request.settings;
    s.clean = options.Has("clean");
    s.existingFiles = options.Has("append") ? ExistingFiles::Append : ExistingFiles::Refuse;
    s.incremental.enabled = options.Has("incremental");
    s.incremental.statePath = options.Value("state");
    s.limit = options.Has("limit");
    s.makeOutputFolder = true;
    // Lines sent elsewhere have no output folder: the run log goes to the -log folder.
    s.output = request.output == "-" ? request.logFolder : request.output;
    s.runLogFolder = request.logFolder == request.output ? std::string() : request.logFolder;
    s.collectReports = true;
    if (request.output != "-") request.formatFolder = FormatFolder(s);
}

}  // namespace

bool ReadExportRequest(const ParsedOptions& options, ZARNConverterUtils& engine, ExportRequest& request,
                       std::string& refusal) {
    if (!ReadFolders(options, engine, request, refusal) || !ReadFormatAndThreads(options, request, refusal) ||
        !ReadDays(options, request, refusal) || !ReadWindow(options, request, refusal) ||
        !ReadRegex(options, request, refusal) || !ReadCompression(options, request, refusal) ||
        !SetUpForwarding(options, request.settings, refusal) ||
        !ReadDevicesAndShard(options, engine, request, refusal) ||
        !ReadLogAndSummary(options, engine, request, refusal))
        return false;
    ReadMode(options, request);
    return true;
}

const char* ModeName(const ExportSettings& s) {
    if (s.clean) return "clean";
    if (s.incremental.enabled) return "incremental";
    return s.existingFiles == ExistingFiles::Append ? "append" : "new";
}

}  // namespace zarn::exporter
