// zarn-export: the export engine without a window, for servers, scripts and
// benchmarks. It takes the dialog's options, read strictly, and adds its own.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/commandline.h"
#include "engine/databasekey.h"
#include "engine/exportstate.h"
#include "engine/zarnconverterutils.h"
#include "output/compression.h"
#include "output/regexfilter.h"
#include "platform/console.h"
#include "platform/process.h"
#include "tools/audit.h"
#include "tools/exportoptions.h"
#include "tools/forwardsetup.h"
#include "tools/plan.h"

namespace {

using zarn::ZARNConverterUtils;
using namespace zarn::exporter;

constexpr const char* kVersion = "1.0.0";

// Exit statuses.
constexpr int kExitClean = 0;
constexpr int kExitErrors = 1;
constexpr int kExitNothingRan = 2;
constexpr int kExitInterrupted = 130;  // 128 + SIGINT, whether SIGINT or SIGTERM
constexpr int kExitPipeClosed = 141;   // 128 + SIGPIPE, as a shell reports a writer ended by it

// Error lines of the run log repeated at the end of a run.
constexpr size_t kErrorLinesShown = 5;
// The terminal's progress line is redrawn at most this often.
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

const char kUsageHead[] =
    "Usage: zarn-export -input DATA -output OUT [options]\n"
    "\n"
    "Exports the messages of a ZARN data folder into text files, without a window.\n"
    "Every option is also accepted as --name, and one with a value as --name=VALUE;\n"
    "the word after an option that takes a value is always its value.\n"
    "\n";

const char kUsageTail[] =
    "\n"
    "A format's output folder that already holds files is refused unless -clean,\n"
    "-append or -incremental says what to do with them. -starttime/-endtime keep\n"
    "or drop whole Nugget Files by their file time and local calendar days;\n"
    "-since/-until keep each message by its own time (start inclusive, end\n"
    "exclusive), on top of them.\n"
    "\n"
    "Status texts go to standard error; on a terminal one line shows the share of\n"
    "archive bytes done, messages per second and the time left instead. The run\n"
    "ends with the run log's path, the output and the first error lines, if any.\n"
    "The run log ZARNExportUtility-<UTC time>.log is written into the output folder\n"
    "(a suffix _run2, _run3, ... when a run of the same second has the name\n"
    "already).\n"
    "\n"
    "Ctrl-C or SIGTERM asks the run to abort: the current Nugget Files are finished,\n"
    "the summary is written and the run log closed. A second one exits at once.\n"
    "\n"
    "Exit status: 0 the run completed without errors; 1 the run completed with\n"
    "errors; 2 nothing ran (bad arguments, invalid inputs, no run log, an\n"
    "incremental state that cannot go on: other settings, damaged output, in use);\n"
    "130 the run was aborted by Ctrl-C or SIGTERM; 141 standard output (-output -)\n"
    "was closed by its reader, which ended the run.\n";

// ---- Lines to standard output ----

// Whole blocks of lines from the Processing Threads, one block at a time.
class StandardOutputSink final : public zarn::LineSink {
public:
    explicit StandardOutputSink(int fd) : fd_(fd) {}
    bool Write(const char* data, size_t length) override {
        if (closed_.load(std::memory_order_relaxed)) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        // What the reader took counts, also of a block it took part of.
        size_t written = 0;
        const bool whole = zarn::WriteAll(fd_, data, length, error_, &written);
        bytes_ += written;
        lines_ += static_cast<uint64_t>(std::count(data, data + written, '\n'));
        if (!whole) closed_.store(true, std::memory_order_relaxed);
        return whole;
    }
    bool closed() const { return closed_.load(std::memory_order_relaxed); }
    int error() {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }
    uint64_t bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    uint64_t lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    int fd_;
    std::mutex mutex_;
    std::atomic<bool> closed_{false};
    int error_ = 0;
    uint64_t bytes_ = 0;
    uint64_t lines_ = 0;
};

// ---- State of the engine's callbacks, which are plain functions ----

enum class Verbosity { Quiet, Normal, Verbose };

ZARNConverterUtils* gEngine = nullptr;
StandardOutputSink* gSink = nullptr;
// A sharded run's devices found, with their shards (filled on the run's thread).
std::vector<std::pair<std::string, int>> gShardDevices;
bool gTerminal = false;
Verbosity gVerbosity = Verbosity::Normal;
std::string gStatus;
bool gAbortRequested = false;
bool gPipeClosed = false;
std::chrono::steady_clock::time_point gStarted;
std::chrono::steady_clock::time_point gLastDraw;
bool gDrawn = false;
int gLastPercent = 0;

// `text` cut to `columns` terminal columns; control characters become '?'.
std::string FitColumns(const std::string& text, size_t columns) {
    std::string fitted;
    size_t used = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool continuation = (c & 0xC0) == 0x80;
        if (!continuation) {
            if (used == columns) break;
            ++used;
        }
        fitted.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
    }
    return fitted;
}

std::string CountText(double value) {
    char buffer[32];
    if (value >= 1e6) {
        std::snprintf(buffer, sizeof buffer, "%.1fM", value / 1e6);
    } else if (value >= 1e4) {
        std::snprintf(buffer, sizeof buffer, "%.0fk", value / 1e3);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.0f", value);
    }
    return buffer;
}

// The share of archive bytes done; below 100 until the run has ended.
int RunningPercent() {
    if (gEngine == nullptr || gEngine->totalArchiveBytes <= 0) return 0;
    int64_t done = 0;
    for (const zarn::ThreadProgress& p : gEngine->threadProgress) done += p.archiveBytesDone.load(std::memory_order_relaxed);
    int percent = static_cast<int>(done * 100 / gEngine->totalArchiveBytes);
    return std::clamp(percent, 0, 99);
}

void DrawProgressLine(bool final, int percent) {
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - gStarted).count();
    int64_t messages = 0;
    int64_t done = 0;
    for (const zarn::ThreadProgress& p : gEngine->threadProgress) {
        messages += p.messagesRead.load(std::memory_order_relaxed);
        done += p.archiveBytesDone.load(std::memory_order_relaxed);
    }
    char head[96];
    std::string rate = elapsed > 0.5 ? CountText(static_cast<double>(messages) / elapsed) : std::string("-");
    std::string left = "--:--";
    int64_t total = gEngine->totalArchiveBytes;
    if (!final && done > 0 && total > done && elapsed > 0.5) {
        int64_t seconds = static_cast<int64_t>(elapsed * static_cast<double>(total - done) / static_cast<double>(done));
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%" PRId64 ":%02d", seconds / 60, static_cast<int>(seconds % 60));
        left = buffer;
    } else if (final) {
        left = "0:00";
    }
    std::snprintf(head, sizeof head, "%3d%% %s msg/s, %s left  ", percent, rate.c_str(), left.c_str());
    // One column short of the width, so that the cursor never wraps.
    size_t columns = static_cast<size_t>(std::max(zarn::StatusLineWidth() - 1, 1));
    std::string line = FitColumns(std::string(head) + gStatus, columns);
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
    gLastDraw = std::chrono::steady_clock::now();
    gDrawn = true;
    gLastPercent = percent;
}

void MaybeRedraw() {
    if (!gTerminal || gVerbosity == Verbosity::Quiet || gPipeClosed) return;
    auto now = std::chrono::steady_clock::now();
    if (gDrawn && now - gLastDraw < kRedrawInterval) return;
    DrawProgressLine(false, std::max(gLastPercent, RunningPercent()));
}

void OnStatusText(const char* text) {
    bool same = gStatus == text;
    gStatus = text;
    if (gVerbosity == Verbosity::Quiet || gPipeClosed) return;
    if (gTerminal) {
        if (gVerbosity == Verbosity::Verbose && !same) {
            std::fprintf(stderr, "\r\x1b[K%s\n", FitColumns(text, std::string(text).size()).c_str());
            gDrawn = false;
        }
        MaybeRedraw();
    } else if (!same || gVerbosity == Verbosity::Verbose) {
        std::fprintf(stderr, "%s\n", text);
    }
}

void OnProgress(int32_t) { MaybeRedraw(); }

// Called by the engine's progress loop where a window would handle its events.
void OnDispatch() {
    if (gSink != nullptr && gSink->closed() && !gPipeClosed && !gEngine->aborted) {
        gPipeClosed = gSink->error() == EPIPE;
        if (gPipeClosed) {
            gEngine->LogMessage("Standard output was closed by its reader: ending the run", false, true);
        } else {
            std::string text = "ERROR writing the lines to standard output: " + std::string(std::strerror(gSink->error()));
            gEngine->LogErrorText(zarn::ErrorKind::OutputWrite, text.c_str(), true);
        }
        gEngine->RequestAbort();
    }
    if (zarn::InterruptCount() > 0 && !gAbortRequested && gEngine->running && !gEngine->aborted) {
        gAbortRequested = true;
        gEngine->RequestAbort();
    }
    MaybeRedraw();
}

int Refuse(const std::string& message) {
    std::fprintf(stderr, "zarn-export: %s\n", message.c_str());
    return kExitNothingRan;
}

std::string WithoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && zarn::IsPathSeparator(path.back())) path.pop_back();
    return path;
}

// The engine takes a folder name of fewer than two characters for no folder
// at all: "." and a one-letter name below the current folder are given to it
// as absolute paths.
std::string UsableFolderPath(const std::string& path) {
    if (path.size() != 1 || zarn::IsPathSeparator(path[0])) return path;
    std::string here = zarn::CurrentFolder();
    if (here.empty()) return path;
    return path == "." ? here : zarn::JoinPath(here, path);
}

bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What to do with files already in the format's output folder.
struct OutputMode {
    bool clean = false;
    bool append = false;
    bool incremental = false;
};

// False with `error` set when the format folder already holds files and the
// mode does not say what to do with them.
bool FormatFolderAccepted(zarn::FileSystem& fs, const std::string& folder, const OutputMode& mode,
                          std::string& error) {
    if (!fs.Exists(folder)) return true;
    if (!fs.IsDirectory(folder)) {
        error = "the format's output folder " + folder + " exists but is not a folder";
        return false;
    }
    if (mode.clean || mode.append || mode.incremental) return true;
    std::vector<zarn::FolderEntry> entries;
    fs.ListFolder(folder, entries);
    bool empty = std::none_of(entries.begin(), entries.end(),
                              [](const zarn::FolderEntry& e) { return e.name != "." && e.name != ".."; });
    if (empty) return true;
    error = "the output folder " + folder + " already holds files; give -append to add to them, -clean to " +
            "empty it first, or -incremental to go on with an incremental export";
    return false;
}

std::string UtcNowText() {
    auto now = std::chrono::system_clock::now();
    return IsoUtcText(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

// Writes `text` into `path` in place of what it held, without following a
// link at its name; only a regular file is written.
bool WriteSummaryFile(zarn::FileSystem& fs, const std::string& path, const std::string& text, std::string& error) {
    int code = 0;
    FILE* file = fs.OpenAppend(path, code);
    bool ok = file != nullptr && fs.TruncateFile(path, 0, code);
    ok = ok && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (file != nullptr && std::fclose(file) != 0 && ok) ok = false;
    if (!ok) error = code != 0 ? zarn::ErrorNumberText(code) : std::string(std::strerror(errno));
    return ok;
}

// ---- The run asked for, read from the options and checked ----

struct Request {
    std::string input;
    std::string output;  // "-": no output folder (lines to standard output, or forwarded)
    bool toStandardOutput = false;
    bool forwarding = false;  // -forward: the lines go to a syslog receiver
    std::string forwardUrl;
    int32_t format = zarn::Tidebridge;
    std::string formatFolder;  // empty with -output -
    int32_t threads = 8;
    int64_t utcStart = 0;
    int64_t utcEnd = 0;
    zarn::MessageWindow window;
    std::string regex;
    std::vector<std::string> devices;
    bool sharded = false;
    int shard = 0;
    int shards = 1;
    std::string logFolder;
    std::string summaryPath;  // empty: no summary
    OutputMode mode;
    // The folders this run created, the outermost first, and whether the
    // format folder was there before: what a refused run takes away again.
    std::vector<std::string> createdFolders;
    bool formatFolderExisted = true;
};

// Each Read... takes a group of options into `request`; false with `refusal`
// set for the first one that is wrong, in the order of the checks.
bool ReadFolders(const ParsedOptions& options, ZARNConverterUtils& engine, Request& request, std::string& refusal) {
    if (!options.Has("input") || options.Value("input").empty()) {
        refusal = "-input DATA is required (see -help)";
        return false;
    }
    request.forwarding = options.Has("forward");
    request.forwardUrl = options.Value("forward");
    if (!request.forwarding && (!options.Has("output") || options.Value("output").empty())) {
        refusal = "-output OUT is required, or -forward URL (see -help)";
        return false;
    }
    request.input = UsableFolderPath(WithoutTrailingSeparators(options.Value("input")));
    // Forwarded lines have no output folder: as with "-output -", the run log
    // goes to the -log folder.
    request.output = request.forwarding ? std::string("-") : WithoutTrailingSeparators(options.Value("output"));
    request.toStandardOutput = request.output == "-" && !request.forwarding;
    if (request.toStandardOutput) {
        for (const char* name : {"clean", "append", "limit", "incremental"}) {
            if (options.Has(name)) {
                refusal = "option -" + std::string(name) + " has no meaning with -output -";
                return false;
            }
        }
    }
    if (!engine.ValidateDataFolder(request.input)) {
        refusal = "invalid ZARN data folder: " + request.input + " (no device folder with year folders below it)";
        return false;
    }
    return true;
}

bool ReadFormatAndThreads(const ParsedOptions& options, Request& request, std::string& refusal) {
    if (options.Has("simple")) request.format = zarn::Simple;
    if (options.Has("tidebridge")) request.format = zarn::Tidebridge;
    if (options.Has("syslog")) request.format = zarn::Syslog5424;
    if (!options.Has("threads")) return true;
    std::string value = options.Value("threads");
    request.threads = AllDigits(value) && value.size() <= 3 ? std::stoi(value) : 0;
    if (request.threads >= 1 && request.threads <= zarn::kMaxThreads) return true;
    refusal = "-threads takes a number from 1 to 64, not '" + value + "'";
    return false;
}

bool ReadDays(const ParsedOptions& options, Request& request, std::string& refusal) {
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
        if (!exists || !zarn::ParseDay(value, day)) {
            refusal = "-" + std::string(name) + " takes a day as YYYYMMDD (year from 1970), not '" + value + "'";
            return false;
        }
        if (std::strcmp(name, "starttime") == 0) {
            request.utcStart = zarn::StartBoundOf(day);
        } else {
            request.utcEnd = zarn::EndBoundOf(day);
        }
    }
    // Both are checked as YYYYMMDD above, so their text order is their day order.
    if (options.Has("starttime") && options.Has("endtime") && options.Value("endtime") < options.Value("starttime")) {
        refusal = "-endtime " + options.Value("endtime") + " is before -starttime " + options.Value("starttime");
        return false;
    }
    return true;
}

bool ReadWindow(const ParsedOptions& options, Request& request, std::string& refusal) {
    zarn::MessageWindow& window = request.window;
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

bool ReadRegex(const ParsedOptions& options, Request& request, std::string& refusal) {
    request.regex = options.Value("regex");
    std::string regexError;
    if (options.Has("regex") && request.regex.empty()) {
        refusal = "-regex needs a non-empty expression";
        return false;
    }
    if (!zarn::CheckRegex(request.regex, regexError)) {
        refusal = "invalid -regex: " + regexError;
        return false;
    }
    return true;
}

bool ReadDevicesAndShard(const ParsedOptions& options, ZARNConverterUtils& engine, Request& request,
                         std::string& refusal) {
    // Two spellings of one device folder are one device; two folders of one
    // place in a database would share their archives' keys.
    std::map<std::string, std::pair<std::string, zarn::FolderId>> byKey;
    for (const std::string& device : options.Values("device")) {
        std::string path = UsableFolderPath(WithoutTrailingSeparators(device));
        if (!engine.IsDirectory(path)) {
            refusal = "device folder does not exist: " + device;
            return false;
        }
        const zarn::FolderId id = engine.fileSystem().IdOf(path);
        auto [known, added] = byKey.try_emplace(zarn::DeviceKeyOf(path), device, id);
        if (!added && !(id.Known() && id == known->second.second)) {
            refusal = "-device " + known->second.first + " and -device " + device +
                      " are two folders for one device (" + known->first + ")";
            return false;
        }
        if (added) request.devices.push_back(path);
    }
    request.sharded = options.Has("shard");
    if (request.sharded && !ParseShard(options.Value("shard"), request.shard, request.shards)) {
        refusal = "-shard takes K/N with 0 <= K < N <= " + std::to_string(kMaxShards) + ", not '" +
                  options.Value("shard") + "'";
        return false;
    }
    return true;
}

bool ReadLogAndSummary(const ParsedOptions& options, ZARNConverterUtils& engine, Request& request,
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
    if (!request.summaryPath.empty() && zarn::LastSeparatorAt(request.summaryPath) == std::string::npos)
        request.summaryPath = zarn::JoinPath(".", request.summaryPath);
    zarn::FileSystem& fs = engine.fileSystem();
    const std::string folder = WithoutTrailingSeparators(zarn::ParentFolder(request.summaryPath));
    uint64_t size = 0;
    int error = 0;
    // Checked as the summary is written at the end: a folder reached without a
    // link at its own name, and at the file's name a regular file or nothing.
    if (request.summaryPath.empty() || zarn::IsPathSeparator(request.summaryPath.back()) ||
        !engine.IsDirectory(folder) || fs.IsLink(folder) || fs.IsLink(request.summaryPath) ||
        (fs.Exists(request.summaryPath) && !fs.RegularFileSize(request.summaryPath, size, error))) {
        refusal = "-summary-json needs a file in an existing folder (no link), not '" + options.Value("summary-json") + "'";
        return false;
    }
    return true;
}

// A -state file goes into an existing folder, and at its name lies nothing
// or a regular file; checked before any folder is created.
bool CheckStatePath(ZARNConverterUtils& engine, const std::string& path, std::string& refusal) {
    if (path.empty()) return true;
    zarn::FileSystem& fs = engine.fileSystem();
    const std::string folder = WithoutTrailingSeparators(zarn::ParentFolder(path));
    uint64_t size = 0;
    int error = 0;
    if (zarn::IsPathSeparator(path.back()) || !engine.IsDirectory(folder)) {
        refusal = "-state needs a file in an existing folder, not '" + path + "'";
        return false;
    }
    if (fs.IsLink(path) || (fs.Exists(path) && !fs.RegularFileSize(path, size, error))) {
        refusal = "-state needs a regular file, not '" + path + "'";
        return false;
    }
    return true;
}

// The format folder may be written as the mode says; the output folder is
// created when missing.
bool PrepareOutputFolder(ZARNConverterUtils& engine, Request& request, std::string& refusal) {
    if (request.output == "-") return true;
    zarn::FileSystem& fs = engine.fileSystem();
    request.formatFolder = zarn::FormatFolderOf(request.output, request.format);
    if (fs.Exists(request.output) && !engine.IsDirectory(request.output)) {
        refusal = "output is not a folder: " + request.output;
        return false;
    }
    if (!engine.CheckFormatFolder(request.output, request.format, refusal)) return false;
    if (!FormatFolderAccepted(fs, request.formatFolder, request.mode, refusal)) return false;
    request.formatFolderExisted = fs.Exists(request.formatFolder);
    for (std::string level = request.output; !level.empty() && !fs.Exists(level) && !fs.IsLink(level);) {
        request.createdFolders.insert(request.createdFolders.begin(), level);
        size_t slash = zarn::LastSeparatorAt(level);
        level = slash == std::string::npos || slash == 0 ? std::string() : level.substr(0, slash);
    }
    int error = 0;
    if (!zarn::CreateFolders(fs, request.output, error)) {
        refusal = "output folder cannot be created: " + request.output + " (" + zarn::ErrorNumberText(error) + ")";
        return false;
    }
    return true;
}

// What selects the lines beyond the dialog's settings, for the incremental
// state to record and compare: the window of message times, the devices
// chosen and the shard. A setting not given is not recorded.
void RecordSelectionSettings(const Request& request, ZARNConverterUtils& engine) {
    const zarn::MessageWindow& window = request.window;
    engine.stateSettings.emplace_back("since", window.HasStart() ? IsoUtcText(window.startMs) : zarn::kUnsetSetting);
    engine.stateSettings.emplace_back("until", window.HasEnd() ? IsoUtcText(window.endMs) : zarn::kUnsetSetting);
    std::vector<std::string> devices;
    for (const std::string& device : request.devices) devices.push_back(zarn::DeviceKeyOf(device));
    std::sort(devices.begin(), devices.end());
    devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
    std::string list;
    for (const std::string& device : devices) list += (list.empty() ? "" : ",") + device;
    engine.stateSettings.emplace_back("devices", devices.empty() ? std::string(zarn::kUnsetSetting) : list);
    engine.stateSettings.emplace_back(
        "shard", request.sharded ? std::to_string(request.shard) + "/" + std::to_string(request.shards)
                                 : std::string(zarn::kUnsetSetting));
}

// -compress and -compress-level into the engine; false with `error` set.
bool ApplyCompression(const ParsedOptions& options, ZARNConverterUtils& engine, bool toStandardOutput,
                      std::string& error) {
    if (!options.Has("compress")) return true;
    if (toStandardOutput) {
        error = "option -compress has no meaning with -output -";
        return false;
    }
    if (!zarn::ParseCompressionOptions(options.Value("compress"), options.Value("compress-level"), engine.compression,
                                       engine.compressionLevel, error))
        return false;
    if (engine.compression != zarn::Compression::None)
        engine.extraSettings.push_back(zarn::CompressionSettingLine(engine.compression, engine.compressionLevel));
    return true;
}

// Reads and checks every option, and prepares the output folder; false with
// `refusal` set when the run must not start.
bool ReadRequest(const ParsedOptions& options, ZARNConverterUtils& engine, Request& request, std::string& refusal) {
    if (!ReadFolders(options, engine, request, refusal) || !ReadFormatAndThreads(options, request, refusal) ||
        !ReadDays(options, request, refusal) || !ReadWindow(options, request, refusal) ||
        !ReadRegex(options, request, refusal) ||
        !ApplyCompression(options, engine, request.toStandardOutput, refusal) ||
        !SetUpForwarding(options, request.format, engine, refusal) ||
        !ReadDevicesAndShard(options, engine, request, refusal) ||
        !ReadLogAndSummary(options, engine, request, refusal))
        return false;
    request.mode.clean = options.Has("clean");
    request.mode.append = options.Has("append");
    request.mode.incremental = options.Has("incremental");
    engine.incremental.enabled = request.mode.incremental;
    engine.incremental.statePath = options.Value("state");
    // A plan writes nothing: the output folder stays as it is.
    if (options.Has("plan")) return true;
    return CheckStatePath(engine, options.Value("state"), refusal) && PrepareOutputFolder(engine, request, refusal);
}

// Takes away again what a run refused by the engine leaves of this run: the
// format folder when it was not there before, and the folders this run
// created, each only while it is empty.
void RemoveFoldersOfRefusedRun(zarn::FileSystem& fs, const Request& request) {
    if (request.output == "-") return;
    if (!request.formatFolderExisted && !fs.IsLink(request.formatFolder)) fs.RemoveFolder(request.formatFolder);
    for (auto folder = request.createdFolders.rbegin(); folder != request.createdFolders.rend(); ++folder) {
        if (fs.IsLink(*folder) || !fs.RemoveFolder(*folder)) break;
    }
}

// ---- Configure, run, report ----

// The engine's additions for a run without a window; the lines go to
// standard output through `sink` with -output -.
void Configure(const ParsedOptions& options, ZARNConverterUtils& engine, const Request& request,
               std::unique_ptr<StandardOutputSink>& sink) {
    gVerbosity = options.Has("quiet") ? Verbosity::Quiet : options.Has("verbose") ? Verbosity::Verbose : Verbosity::Normal;
    gTerminal = zarn::StatusLineTerminal();
    // Nothing else is printed to standard output: the lines have it alone.
    if (request.toStandardOutput) {
        sink = std::make_unique<StandardOutputSink>(1);
        gSink = sink.get();
        engine.lineSink = sink.get();
    }
    const zarn::MessageWindow& window = request.window;
    engine.messageWindow = window;
    RecordSelectionSettings(request, engine);
    if (window.HasStart()) engine.extraSettings.push_back("since=" + IsoUtcText(window.startMs));
    if (window.HasEnd()) engine.extraSettings.push_back("until=" + IsoUtcText(window.endMs));
    if (request.mode.append) engine.extraSettings.push_back("append=TRUE");
    if (request.toStandardOutput) engine.extraSettings.push_back("lines=STANDARD OUTPUT");
    if (request.sharded) {
        engine.extraSettings.push_back("shard=" + std::to_string(request.shard) + "/" + std::to_string(request.shards));
        // Every device found with its shard, for the summary: an audit tells a missing shard's devices by it.
        engine.deviceFilter = [shard = request.shard, shards = request.shards](const std::string& device) {
            const std::string key = zarn::DeviceKeyOf(device);
            gShardDevices.emplace_back(key, ShardOf(key, shards));
            return gShardDevices.back().second == shard;
        };
    }
    engine.runLogFolder = request.logFolder == request.output ? std::string() : request.logFolder;
    engine.collectReports = true;
    engine.measureArchiveBytes = gTerminal && gVerbosity != Verbosity::Quiet;
    engine.statusCallback = OnStatusText;
    engine.progressCallback = OnProgress;
    engine.dispatchCallback = OnDispatch;
    if (gVerbosity != Verbosity::Quiet && (window.HasStart() || window.HasEnd())) {
        std::fprintf(stderr, "Messages from %s until %s (UTC, end exclusive)\n",
                     window.HasStart() ? IsoUtcText(window.startMs).c_str() : "the first",
                     window.HasEnd() ? IsoUtcText(window.endMs).c_str() : "the last");
    }
}

struct RunResult {
    bool ran = false;
    std::string startedText;
    double durationSeconds = 0;
};

RunResult Run(const ParsedOptions& options, ZARNConverterUtils& engine, const Request& request) {
    zarn::CatchInterrupts(kExitInterrupted);
    RunResult result;
    result.startedText = UtcNowText();
    gStarted = std::chrono::steady_clock::now();
    result.ran = engine.RunExport(request.input, request.devices, request.output == "-" ? request.logFolder : request.output,
                                  request.format, request.utcStart, request.utcEnd, request.regex, options.Has("exclude"),
                                  request.threads, request.mode.clean, options.Has("limit"));
    result.durationSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - gStarted).count();
    if (gTerminal && gVerbosity != Verbosity::Quiet && !gPipeClosed) {
        bool complete = !gAbortRequested && !gPipeClosed && !(gSink != nullptr && gSink->closed());
        DrawProgressLine(true, complete ? 100 : std::max(gLastPercent, RunningPercent()));
        std::fputc('\n', stderr);
    }
    return result;
}

// From how the run ended and the errors it counted.
int ExitStatus(const ZARNConverterUtils& engine) {
    if (gAbortRequested) return kExitInterrupted;
    if (gPipeClosed) return kExitPipeClosed;
    return engine.outcome.Errors() > 0 ? kExitErrors : kExitClean;
}

// What the run wrote, in files or to standard output.
struct Written {
    uint64_t bytes = 0;
    uint64_t lines = 0;
};

Written WrittenBy(ZARNConverterUtils& engine) {
    Written written;
    std::sort(engine.outputFileReports.begin(), engine.outputFileReports.end(),
              [](const zarn::OutputFileReport& a, const zarn::OutputFileReport& b) { return a.path < b.path; });
    for (const zarn::OutputFileReport& f : engine.outputFileReports) {
        written.bytes += f.bytesWritten;
        written.lines += f.linesWritten;
    }
    if (gSink != nullptr) {
        written.bytes = gSink->bytes();
        written.lines = gSink->lines();
    }
    return written;
}

// The last lines: the run log, the output and the first error lines.
void PrintEnding(const ZARNConverterUtils& engine, const Request& request, const Written& written) {
    static_assert(zarn::RunOutcome::kKeptTexts >= kErrorLinesShown, "the lines shown are the texts kept");
    const int64_t errors = engine.outcome.Errors();
    if (gVerbosity == Verbosity::Quiet && errors == 0) return;
    if (!gPipeClosed || errors > 0) {
        std::fprintf(stderr, "Run log: %s\n", engine.runLogPath.c_str());
        if (request.forwarding) {
            std::fprintf(stderr, "Output: forwarded to %s\n", request.forwardUrl.c_str());
        } else if (gSink != nullptr) {
            std::fprintf(stderr, "Output: standard output, %" PRIu64 " lines, %" PRIu64 " bytes written\n", written.lines,
                         written.bytes);
        } else {
            std::fprintf(stderr, "Output: %s, %zu files, %" PRIu64 " bytes written\n", request.formatFolder.c_str(),
                         engine.outputFileReports.size(), written.bytes);
        }
    }
    if (errors == 0) return;
    std::vector<std::string> texts = engine.outcome.FirstTexts();
    size_t shown = std::min(texts.size(), kErrorLinesShown);
    std::fprintf(stderr, "Errors (%" PRId64 " in the run log):\n", errors);
    for (size_t i = 0; i < shown; ++i) std::fprintf(stderr, "  %s\n", FitColumns(texts[i], texts[i].size()).c_str());
    int64_t more = errors - static_cast<int64_t>(shown);
    if (more > 0) std::fprintf(stderr, "  ... and %" PRId64 " more\n", more);
}

// ---- The summary file ----

using Json = nlohmann::ordered_json;

Json SettingsJson(const ParsedOptions& options, const Request& request, const ZARNConverterUtils& engine) {
    const zarn::MessageWindow& window = request.window;
    const OutputMode& mode = request.mode;
    return {
        {"input", request.input},
        {"output", request.forwarding ? request.forwardUrl : request.output},
        {"formatFolder", request.formatFolder},
        {"format", zarn::FormatTag(request.format)},
        {"threads", request.threads},
        {"devices", request.devices},
        {"utcStart", request.utcStart},
        {"utcEnd", request.utcEnd},
        {"since", window.HasStart() ? Json(IsoUtcText(window.startMs)) : Json(nullptr)},
        {"until", window.HasEnd() ? Json(IsoUtcText(window.endMs)) : Json(nullptr)},
        {"regex", request.regex},
        {"exclude", options.Has("exclude")},
        {"mode", mode.clean ? "clean" : mode.incremental ? "incremental" : mode.append ? "append" : "new"},
        {"limit", options.Has("limit")},
        {"shard", request.sharded ? Json({{"index", request.shard}, {"count", request.shards}}) : Json(nullptr)},
        {"compression", engine.compression == zarn::Compression::None
                            ? Json(nullptr)
                            : Json({{"method", zarn::CompressionName(engine.compression)},
                                    {"level", engine.compressionLevel}})},
    };
}

// Per device and archive, sorted by path; adds up the archives and Nugget Files.
Json DevicesJson(ZARNConverterUtils& engine, int64_t& archives, int64_t& nuggetFiles) {
    std::sort(engine.deviceReports.begin(), engine.deviceReports.end(),
              [](const zarn::DeviceReport& a, const zarn::DeviceReport& b) { return a.path < b.path; });
    Json deviceList = Json::array();
    for (const zarn::DeviceReport& d : engine.deviceReports) {
        Json archiveList = Json::array();
        int64_t read = 0, kept = 0, nuggets = 0;
        for (const zarn::ArchiveReport& a : d.archives) {
            archiveList.push_back({{"path", a.path},
                                   {"key", zarn::ArchiveKeyOf(d.path, a.path)},
                                   {"bytes", a.bytes},
                                   {"messagesRead", a.messagesRead},
                                   {"messagesKept", a.messagesKept},
                                   {"nuggetFiles", a.nuggetFiles},
                                   {"errors", a.errors},
                                   {"nuggetFileList", NuggetFileListJson(a.nuggetFileList)}});
            read += a.messagesRead;
            kept += a.messagesKept;
            nuggets += a.nuggetFiles;
        }
        archives += static_cast<int64_t>(d.archives.size());
        nuggetFiles += nuggets;
        deviceList.push_back({{"path", d.path},
                              {"key", zarn::DeviceKeyOf(d.path)},
                              {"messagesRead", read},
                              {"messagesKept", kept},
                              {"nuggetFiles", nuggets},
                              {"errors", d.errors},
                              {"archives", archiveList}});
    }
    return deviceList;
}

Json OutputFilesJson(ZARNConverterUtils& engine) {
    Json files = Json::array();
    for (const zarn::OutputFileReport& f : engine.outputFileReports) {
        uint64_t size = 0;
        int error = 0;
        bool sized = engine.fileSystem().RegularFileSize(f.path, size, error);
        files.push_back({{"path", f.path},
                         {"size", sized ? Json(size) : Json(nullptr)},
                         {"bytesWritten", f.bytesWritten},
                         {"linesWritten", f.linesWritten}});
    }
    return files;
}

// Every kind, with 0 for those that did not occur, so that a script can read
// any of them.
Json ErrorsByKindJson(const zarn::RunOutcome& outcome) {
    Json kinds = Json::object();
    for (int kind = 0; kind < zarn::kErrorKinds; ++kind) {
        kinds[zarn::ErrorKindName(static_cast<zarn::ErrorKind>(kind))] = outcome.Errors(static_cast<zarn::ErrorKind>(kind));
    }
    return kinds;
}

// Writes the summary; a summary that cannot be written turns a clean run's
// status into kExitErrors.
int WriteSummary(const ParsedOptions& options, ZARNConverterUtils& engine, const Request& request, const RunResult& run,
                 const Written& written, int status) {
    int64_t archives = 0;
    int64_t nuggetFiles = 0;
    Json devices = DevicesJson(engine, archives, nuggetFiles);
    const int64_t errors = engine.outcome.Errors();
    Json summary = {
        {"program", "zarn-export"},
        {"version", kVersion},
        {"settings", SettingsJson(options, request, engine)},
        {"runLog", engine.runLogPath},
        {"started", run.startedText},
        {"durationSeconds", run.durationSeconds},
        {"devices", devices},
        {"shardDevices", ShardDevicesJson(gShardDevices)},
        {"totals",
         {{"devices", engine.deviceReports.size()},
          {"archives", archives},
          {"nuggetFiles", nuggetFiles},
          {"messagesRead", engine.totalMessages},
          {"messagesKept", engine.matchingMessages},
          {"outputFiles", engine.outputFileReports.size()},
          {"bytesWritten", written.bytes},
          {"linesWritten", written.lines},
          {"errorLines", errors}}},
        {"outputFiles", OutputFilesJson(engine)},
        {"errorsOccurred", errors > 0},
        {"errorsByKind", ErrorsByKindJson(engine.outcome)},
        {"firstErrors", engine.outcome.FirstTexts()},
        {"aborted", gAbortRequested || gPipeClosed},
        {"abortReason", gAbortRequested ? Json("signal") : gPipeClosed ? Json("standard output closed") : Json(nullptr)},
        {"exitStatus", status},
    };
    std::string error;
    const std::string text = summary.dump(2) + "\n";
    if (request.summaryPath == "-") {
        int code = 0;
        std::fflush(stdout);
        if (zarn::WriteAll(1, text.data(), text.size(), code)) return status;
        std::fprintf(stderr, "zarn-export: the summary could not be written to standard output: %s\n",
                     zarn::ErrorNumberText(code).c_str());
        return status == kExitClean ? kExitErrors : status;
    }
    if (WriteSummaryFile(engine.fileSystem(), request.summaryPath, text, error)) return status;
    std::fprintf(stderr, "zarn-export: the summary could not be written to %s: %s\n", request.summaryPath.c_str(),
                 error.c_str());
    return status == kExitClean ? kExitErrors : status;
}

// The plan of the run the options ask for.
int Plan(const ParsedOptions& options, ZARNConverterUtils& engine, const Request& request) {
    const zarn::MessageWindow& w = request.window;
    PlanRequest plan{request.input, request.devices, request.output, request.format, request.threads,
                     request.utcStart, request.utcEnd, w.HasStart() ? IsoUtcText(w.startMs) : "",
                     w.HasEnd() ? IsoUtcText(w.endMs) : "", request.regex, options.Has("exclude"), options.Has("limit"),
                     request.sharded, request.shard, request.shards, request.mode.incremental, request.mode.clean,
                     options.Value("state"), request.logFolder, request.summaryPath};
    return RunPlanCommand(engine, plan);
}

// Help, version or a refused command line: the status to exit with; else -1.
int AnswerWithoutRun(ParseResult parsed, const std::string& parseError) {
    switch (parsed) {
        case ParseResult::Help:
            std::fputs(kUsageHead, stdout);
            std::fputs(OptionHelp().c_str(), stdout);
            std::fputs(kUsageTail, stdout);
            return kExitClean;
        case ParseResult::Version:
            std::printf("zarn-export Version %s (Built %s %s)\n", kVersion, __DATE__, __TIME__);
            return kExitClean;
        case ParseResult::Error:
            return Refuse(parseError);
        case ParseResult::Run:
            break;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    zarn::PrepareProcess();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!args.empty() && IsAuditCommand(args.front()))
        return RunAudit(std::vector<std::string>(args.begin() + 1, args.end()), stdout, stderr);
    ParsedOptions options;
    std::string parseError;
    int answered = AnswerWithoutRun(ParseExportCommandLine(args, options, parseError), parseError);
    if (answered >= 0) return answered;

    ZARNConverterUtils engine;
    gEngine = &engine;
    Request request;
    std::string refusal;
    std::unique_ptr<StandardOutputSink> sink;
    if (options.Has("audit")) return Refuse("-audit comes first: zarn-export -audit SUMMARY.json...");
    if (!ReadRequest(options, engine, request, refusal)) return Refuse(refusal);
    if (options.Has("plan")) return Plan(options, engine, request);
    Configure(options, engine, request, sink);

    RunResult run = Run(options, engine, request);
    if (!run.ran) {
        // The folders are the other run's to use then.
        if (!engine.outputInUse) RemoveFoldersOfRefusedRun(engine.fileSystem(), request);
        return Refuse(!engine.refusal.empty() ? engine.refusal : "the run log could not be created in " + request.logFolder);
    }

    int status = ExitStatus(engine);
    Written written = WrittenBy(engine);
    PrintEnding(engine, request, written);
    if (options.Has("summary-json")) status = WriteSummary(options, engine, request, run, written, status);
    return status;
}
