// zarn-export: the export engine without a window, for servers, scripts and
// benchmarks. It takes the dialog's options, read strictly, and adds its own.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/commandline.h"
#include "engine/zarnconverterutils.h"
#include "output/regexfilter.h"
#include "platform/console.h"
#include "platform/process.h"
#include "tools/audit.h"
#include "tools/exportoptions.h"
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
    "(a suffix -2, -3, ... when a run of the same second has the name already).\n"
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
        if (!zarn::WriteAll(fd_, data, length, error_)) {
            closed_.store(true, std::memory_order_relaxed);
            return false;
        }
        bytes_ += length;
        lines_ += static_cast<uint64_t>(std::count(data, data + length, '\n'));
        return true;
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
            gEngine->LogMessage(text.c_str(), true, true);
            gEngine->SetErrorsOccurred();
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

std::string RelativeDevicePath(const std::string& input, const std::string& device) {
    if (device.size() > input.size() + 1 && device.compare(0, input.size(), input) == 0 &&
        zarn::IsPathSeparator(device[input.size()]))
        return device.substr(input.size() + 1);
    return device;
}

// The error lines of the run log, without their time stamps.
std::vector<std::string> RunLogErrors(zarn::FileSystem& fs, const std::string& path) {
    std::vector<std::string> errors;
    std::string text;
    int error = 0;
    if (std::unique_ptr<zarn::ReadableFile> log = fs.OpenShared(path, error)) {
        char buffer[65536];
        int64_t n;
        while ((n = log->Read(buffer, sizeof buffer, error)) > 0) text.append(buffer, static_cast<size_t>(n));
    }
    for (size_t begin = 0; begin < text.size();) {
        size_t end = std::min(text.find('\n', begin), text.size());
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        // "ERROR" as a word: the summary's "ERRORS Occurred" is no error line.
        size_t at = line.find("ERROR");
        while (at != std::string::npos && at + 5 < line.size() && std::isalpha(static_cast<unsigned char>(line[at + 5])))
            at = line.find("ERROR", at + 5);
        if (at == std::string::npos) continue;
        size_t blank = line.find(' ');
        errors.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return errors;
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

}  // namespace

int main(int argc, char** argv) {
    zarn::PrepareProcess();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!args.empty() && IsAuditCommand(args.front()))
        return RunAudit(std::vector<std::string>(args.begin() + 1, args.end()), stdout, stderr);
    ParsedOptions options;
    std::string parseError;
    switch (ParseExportCommandLine(args, options, parseError)) {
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

    ZARNConverterUtils engine;
    gEngine = &engine;
    zarn::FileSystem& fs = engine.fileSystem();

    if (!options.Has("input") || options.Value("input").empty()) return Refuse("-input DATA is required (see -help)");
    if (!options.Has("output") || options.Value("output").empty()) return Refuse("-output OUT is required (see -help)");
    std::string input = WithoutTrailingSeparators(options.Value("input"));
    std::string output = WithoutTrailingSeparators(options.Value("output"));
    const bool toStandardOutput = output == "-";
    if (toStandardOutput) {
        for (const char* name : {"clean", "append", "limit", "incremental"}) {
            if (options.Has(name)) return Refuse("option -" + std::string(name) + " has no meaning with -output -");
        }
    }
    if (!engine.ValidateDataFolder(input))
        return Refuse("invalid ZARN data folder: " + input + " (no device folder with year folders below it)");

    int32_t format = zarn::Tidebridge;
    if (options.Has("simple")) format = zarn::Simple;
    if (options.Has("tidebridge")) format = zarn::Tidebridge;
    if (options.Has("syslog")) format = zarn::Syslog5424;

    int32_t threads = 8;
    if (options.Has("threads")) {
        std::string value = options.Value("threads");
        threads = AllDigits(value) && value.size() <= 3 ? std::stoi(value) : 0;
        if (threads < 1 || threads > zarn::kMaxThreads)
            return Refuse("-threads takes a number from 1 to 64, not '" + value + "'");
    }

    int64_t utcStart = 0;
    int64_t utcEnd = 0;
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
        if (!exists || !zarn::ParseDay(value, day))
            return Refuse("-" + std::string(name) + " takes a day as YYYYMMDD (year from 1970), not '" + value + "'");
        if (std::strcmp(name, "starttime") == 0) {
            utcStart = zarn::StartBoundOf(day);
        } else {
            utcEnd = zarn::EndBoundOf(day);
        }
    }

    zarn::MessageWindow window;
    for (const char* name : {"since", "until"}) {
        if (!options.Has(name)) continue;
        int64_t ms = 0;
        std::string error;
        if (!ParseIsoTime(options.Value(name), ms, error)) return Refuse("-" + std::string(name) + ": " + error);
        (std::strcmp(name, "since") == 0 ? window.startMs : window.endMs) = ms;
    }
    if (window.HasStart() && window.HasEnd() && window.endMs <= window.startMs)
        return Refuse("-until " + IsoUtcText(window.endMs) + " is not after -since " + IsoUtcText(window.startMs));

    std::string regex = options.Value("regex");
    std::string regexError;
    if (options.Has("regex") && regex.empty()) return Refuse("-regex needs a non-empty expression");
    if (!zarn::CheckRegex(regex, regexError)) return Refuse("invalid -regex: " + regexError);

    std::vector<std::string> devices;
    for (const std::string& device : options.Values("device")) {
        std::string path = WithoutTrailingSeparators(device);
        if (!engine.IsDirectory(path)) return Refuse("device folder does not exist: " + device);
        devices.push_back(path);
    }

    int shard = 0;
    int shards = 1;
    if (options.Has("shard") && !ParseShard(options.Value("shard"), shard, shards))
        return Refuse("-shard takes K/N with 0 <= K < N <= " + std::to_string(kMaxShards) + ", not '" +
                      options.Value("shard") + "'");

    std::string logFolder = options.Has("log") ? WithoutTrailingSeparators(options.Value("log"))
                                               : (toStandardOutput ? std::string(".") : output);
    if (options.Has("log") && !engine.IsDirectory(logFolder)) return Refuse("-log folder does not exist: " + logFolder);

    std::string summaryPath = options.Value("summary-json");
    if (options.Has("summary-json")) {
        std::filesystem::path parent = std::filesystem::path(summaryPath).parent_path();
        if (summaryPath.empty() || engine.IsDirectory(summaryPath) ||
            !engine.IsDirectory(parent.empty() ? std::string(".") : parent.string()))
            return Refuse("-summary-json needs a file in an existing folder, not '" + summaryPath + "'");
    }

    if (options.Has("audit")) return Refuse("-audit comes first: zarn-export -audit SUMMARY.json...");
    if (options.Has("plan")) {
        PlanRequest plan{input, devices, output, format, threads, utcStart, utcEnd,
                         window.HasStart() ? IsoUtcText(window.startMs) : "", window.HasEnd() ? IsoUtcText(window.endMs) : "",
                         regex, options.Has("exclude"), options.Has("limit"), options.Has("shard"), shard, shards,
                         options.Has("incremental"), options.Has("clean"), options.Value("state"), logFolder, summaryPath};
        return RunPlanCommand(engine, plan);
    }

    OutputMode mode;
    mode.clean = options.Has("clean");
    mode.append = options.Has("append");
    mode.incremental = options.Has("incremental");
    engine.incremental.enabled = mode.incremental;
    engine.incremental.statePath = options.Value("state");
    std::string formatFolder = toStandardOutput ? std::string() : zarn::JoinPath(output, zarn::kFormatFolderNames[format]);
    if (!toStandardOutput) {
        if (fs.Exists(output) && !engine.IsDirectory(output)) return Refuse("output is not a folder: " + output);
        std::string formatFolderProblem;
        if (!engine.CheckFormatFolder(output, format, formatFolderProblem)) return Refuse(formatFolderProblem);
        std::string error;
        if (!FormatFolderAccepted(fs, formatFolder, mode, error)) return Refuse(error);
        std::error_code ec;
        std::filesystem::create_directories(output, ec);
        if (!engine.IsDirectory(output)) return Refuse("output folder cannot be created: " + output + " (" + ec.message() + ")");
    }

    gVerbosity = options.Has("quiet") ? Verbosity::Quiet : options.Has("verbose") ? Verbosity::Verbose : Verbosity::Normal;
    gTerminal = zarn::StatusLineTerminal();

    // The lines keep the original standard output; anything else printed to
    // it (the archive reader's diagnostics) goes to standard error instead.
    std::unique_ptr<StandardOutputSink> sink;
    if (toStandardOutput) {
        int linesFd = zarn::TakeStandardOutput();
        if (linesFd < 0) return Refuse("standard output cannot be used");
        sink = std::make_unique<StandardOutputSink>(linesFd);
        gSink = sink.get();
        engine.lineSink = sink.get();
    }
    engine.messageWindow = window;
    if (window.HasStart()) engine.extraSettings.push_back("since=" + IsoUtcText(window.startMs));
    if (window.HasEnd()) engine.extraSettings.push_back("until=" + IsoUtcText(window.endMs));
    if (mode.append) engine.extraSettings.push_back("append=TRUE");
    if (toStandardOutput) engine.extraSettings.push_back("lines=STANDARD OUTPUT");
    // Every device found with its shard, for the summary: an audit tells a missing shard's devices by it.
    auto shardDevices = std::make_shared<std::vector<std::pair<std::string, int>>>();
    if (options.Has("shard")) {
        engine.extraSettings.push_back("shard=" + std::to_string(shard) + "/" + std::to_string(shards));
        engine.deviceFilter = [input, shard, shards, shardDevices](const std::string& device) {
            shardDevices->emplace_back(SelectionKey(input, device), ShardOf(RelativeDevicePath(input, device), shards));
            return shardDevices->back().second == shard;
        };
    }
    engine.runLogFolder = logFolder == output ? std::string() : logFolder;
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

    zarn::CatchInterrupts(kExitInterrupted);

    const std::string startedText = UtcNowText();
    gStarted = std::chrono::steady_clock::now();
    bool ran = engine.RunExport(input, devices, toStandardOutput ? logFolder : output, format, utcStart, utcEnd, regex,
                                options.Has("exclude"), threads, mode.clean, options.Has("limit"));
    const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - gStarted).count();
    const bool terminalLine = gTerminal && gVerbosity != Verbosity::Quiet && !gPipeClosed;
    if (terminalLine) {
        bool complete = !gAbortRequested && !gPipeClosed && !(gSink != nullptr && gSink->closed());
        DrawProgressLine(true, complete ? 100 : std::max(gLastPercent, RunningPercent()));
        std::fputc('\n', stderr);
    }
    if (!ran && !engine.refusal.empty()) return Refuse(engine.refusal);
    if (!ran) return Refuse("the run log could not be created in " + logFolder);

    int status = kExitClean;
    if (gAbortRequested) {
        status = kExitInterrupted;
    } else if (gPipeClosed) {
        status = kExitPipeClosed;
    } else if (engine.errorsOccurred) {
        status = kExitErrors;
    }

    // What the run wrote.
    uint64_t bytesWritten = 0;
    uint64_t linesWritten = 0;
    std::sort(engine.outputFileReports.begin(), engine.outputFileReports.end(),
              [](const zarn::OutputFileReport& a, const zarn::OutputFileReport& b) { return a.path < b.path; });
    for (const zarn::OutputFileReport& f : engine.outputFileReports) {
        bytesWritten += f.bytesWritten;
        linesWritten += f.linesWritten;
    }
    if (sink) {
        bytesWritten = sink->bytes();
        linesWritten = sink->lines();
    }
    std::vector<std::string> errorLines = engine.errorsOccurred ? RunLogErrors(fs, engine.runLogPath) : std::vector<std::string>();

    if (gVerbosity != Verbosity::Quiet || !errorLines.empty()) {
        if (!gPipeClosed || !errorLines.empty()) {
            std::fprintf(stderr, "Run log: %s\n", engine.runLogPath.c_str());
            if (sink) {
                std::fprintf(stderr, "Output: standard output, %" PRIu64 " lines, %" PRIu64 " bytes written\n",
                             linesWritten, bytesWritten);
            } else {
                std::fprintf(stderr, "Output: %s, %zu files, %" PRIu64 " bytes written\n", formatFolder.c_str(),
                             engine.outputFileReports.size(), bytesWritten);
            }
        }
        if (!errorLines.empty()) {
            size_t shown = std::min(errorLines.size(), kErrorLinesShown);
            std::fprintf(stderr, "Errors (%zu in the run log):\n", errorLines.size());
            for (size_t i = 0; i < shown; ++i) {
                std::fprintf(stderr, "  %s\n", FitColumns(errorLines[i], errorLines[i].size()).c_str());
            }
            if (errorLines.size() > shown) std::fprintf(stderr, "  ... and %zu more\n", errorLines.size() - shown);
        }
    }

    if (options.Has("summary-json")) {
        using Json = nlohmann::ordered_json;
        Json settings = {
            {"input", input},
            {"output", toStandardOutput ? std::string("-") : output},
            {"formatFolder", formatFolder},
            {"format", zarn::FormatTag(format)},
            {"threads", threads},
            {"devices", devices},
            {"utcStart", utcStart},
            {"utcEnd", utcEnd},
            {"since", window.HasStart() ? Json(IsoUtcText(window.startMs)) : Json(nullptr)},
            {"until", window.HasEnd() ? Json(IsoUtcText(window.endMs)) : Json(nullptr)},
            {"regex", regex},
            {"exclude", options.Has("exclude")},
            {"mode", mode.clean ? "clean" : mode.incremental ? "incremental" : mode.append ? "append" : "new"},
            {"limit", options.Has("limit")},
            {"shard", options.Has("shard") ? Json({{"index", shard}, {"count", shards}}) : Json(nullptr)},
        };
        std::sort(engine.deviceReports.begin(), engine.deviceReports.end(),
                  [](const zarn::DeviceReport& a, const zarn::DeviceReport& b) { return a.path < b.path; });
        Json deviceList = Json::array();
        int64_t archives = 0;
        int64_t nuggetFiles = 0;
        for (const zarn::DeviceReport& d : engine.deviceReports) {
            Json archiveList = Json::array();
            int64_t read = 0, kept = 0, nuggets = 0;
            for (const zarn::ArchiveReport& a : d.archives) {
                archiveList.push_back({{"path", a.path},
                                       {"key", SelectionKey(input, a.path)},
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
                                  {"key", SelectionKey(input, d.path)},
                                  {"messagesRead", read},
                                  {"messagesKept", kept},
                                  {"nuggetFiles", nuggets},
                                  {"errors", d.errors},
                                  {"archives", archiveList}});
        }
        Json files = Json::array();
        for (const zarn::OutputFileReport& f : engine.outputFileReports) {
            std::error_code ec;
            auto size = std::filesystem::file_size(f.path, ec);
            files.push_back({{"path", f.path},
                             {"size", ec ? Json(nullptr) : Json(static_cast<uint64_t>(size))},
                             {"bytesWritten", f.bytesWritten},
                             {"linesWritten", f.linesWritten}});
        }
        Json summary = {
            {"program", "zarn-export"},
            {"version", kVersion},
            {"settings", settings},
            {"runLog", engine.runLogPath},
            {"started", startedText},
            {"durationSeconds", duration},
            {"devices", deviceList},
            {"shardDevices", ShardDevicesJson(*shardDevices)},
            {"totals",
             {{"devices", engine.deviceReports.size()},
              {"archives", archives},
              {"nuggetFiles", nuggetFiles},
              {"messagesRead", engine.totalMessages},
              {"messagesKept", engine.matchingMessages},
              {"outputFiles", engine.outputFileReports.size()},
              {"bytesWritten", bytesWritten},
              {"linesWritten", linesWritten},
              {"errorLines", errorLines.size()}}},
            {"outputFiles", files},
            {"errorsOccurred", engine.errorsOccurred.load()},
            {"aborted", gAbortRequested || gPipeClosed},
            {"abortReason", gAbortRequested ? Json("signal") : gPipeClosed ? Json("standard output closed") : Json(nullptr)},
            {"exitStatus", status},
        };
        std::string error;
        if (!WriteSummaryFile(fs, summaryPath, summary.dump(2) + "\n", error)) {
            std::fprintf(stderr, "zarn-export: the summary could not be written to %s: %s\n", summaryPath.c_str(),
                         error.c_str());
            if (status == kExitClean) status = kExitErrors;
        }
    }
    return status;
}
