/*
 * Builds the JSON summary of one zarn-export run and writes it to a file or to standard output.
 * WriteSummary puts the engine's RunResults, the request's settings and the RunEnding into one
 * ordered_json object, so keys come out in the order they are written. Each helper renders one
 * part: the settings, the per-device and per-archive counts, the output files with their sizes on
 * disk, and the error count of every kind. DevicesJson sorts the device reports in place and adds
 * up the archive and Nugget File totals as it goes, so it has to run before the totals are built.
 */
#include "tools/summary.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "engine/databasekey.h"
#include "engine/zarnconverterutils.h"
#include "platform/console.h"
#include "tools/audit.h"

namespace zarn::exporter {

namespace {

constexpr const char* kVersion = "1.0.0";

using Json = nlohmann::ordered_json;

// A setting that is off is written as null rather than left out: an open side of the message
// window, no shard, no compression. "output" is the forward URL when the run forwards its output,
// and the request's output otherwise; since and until are turned from milliseconds into ISO UTC
// text.
Json SettingsJson(const ExportRequest& request) {
    const ExportSettings& s = request.settings;
    const MessageWindow& window = s.window;
    return {
        {"input", s.input},
        {"output", s.forward ? s.forward->url : request.output},
        {"formatFolder", request.formatFolder},
        {"format", FormatTag(s.format)},
        {"threads", s.threads},
        {"devices", s.devices},
        {"utcStart", s.utcStart},
        {"utcEnd", s.utcEnd},
        {"since", window.HasStart() ? Json(IsoUtcText(window.startMs)) : Json(nullptr)},
        {"until", window.HasEnd() ? Json(IsoUtcText(window.endMs)) : Json(nullptr)},
        {"regex", s.regexFilter},
        {"exclude", s.exclude},
        {"mode", ModeName(s)},
        {"limit", s.limit},
        {"shard", s.shard.enabled ? Json({{"index", s.shard.index}, {"count", s.shard.count}}) : Json(nullptr)},
        {"compression", s.compression == Compression::None
                            ? Json(nullptr)
                            : Json({{"method", CompressionName(s.compression)}, {"level", s.compressionLevel}})},
    };
}

// Per device and archive, sorted by path; adds up the archives and Nugget Files.
Json DevicesJson(std::vector<DeviceReport>& reports, int64_t& archives, int64_t& nuggetFiles) {
    // The sort reorders results.deviceReports itself, so the JSON order does not depend on the
    // order in which the reports were added.
    std::sort(reports.begin(), reports.end(),
              [](const DeviceReport& a, const DeviceReport& b) { return a.path < b.path; });
    Json deviceList = Json::array();
    for (const DeviceReport& d : reports) {
        Json archiveList = Json::array();
        // A device's read, kept and Nugget File counts are the sums over its archives, while its
        // errors come from the device report itself and are not summed.
        int64_t read = 0, kept = 0, nuggets = 0;
        for (const ArchiveReport& a : d.archives) {
            archiveList.push_back({{"path", a.path},
                                   {"key", ArchiveKeyOf(d.path, a.path)},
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
        // These add to the caller's counters, which WriteSummary starts at 0. For example, devices
        // with 2 and 3 archives leave archives at 5.
        archives += static_cast<int64_t>(d.archives.size());
        nuggetFiles += nuggets;
        deviceList.push_back({{"path", d.path},
                              {"key", DeviceKeyOf(d.path)},
                              {"messagesRead", read},
                              {"messagesKept", kept},
                              {"nuggetFiles", nuggets},
                              {"errors", d.errors},
                              {"archives", archiveList}});
    }
    return deviceList;
}

// The size is read from the file system while the summary is built and is null when
// RegularFileSize fails. bytesWritten comes from the engine's report, so the two need not agree.
// Export's WrittenBy has already sorted the list by path.
Json OutputFilesJson(ZARNConverterUtils& engine) {
    Json files = Json::array();
    for (const OutputFileReport& f : engine.results().outputFileReports) {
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
Json ErrorsByKindJson(const RunOutcome& outcome) {
    Json kinds = Json::object();
    // Walks every value from 0 to kErrorKinds - 1, so the kinds must be numbered without gaps from
    // 0.
    for (int kind = 0; kind < kErrorKinds; ++kind) {
        kinds[ErrorKindName(static_cast<ErrorKind>(kind))] = outcome.Errors(static_cast<ErrorKind>(kind));
    }
    return kinds;
}

}  // namespace

// Opens in append mode and then truncates to 0, instead of opening for overwrite. Once opened, the
// file is always closed. The first failing step's code is kept, and a close error counts only when
// every earlier step succeeded.
bool WriteReportFile(FileSystem& fs, const std::string& name, const std::string& text, std::string& error) {
    // The file layer opens a file in a named folder: a bare name lies in ".".
    const std::string path = LastSeparatorAt(name) == std::string::npos ? JoinPath(".", name) : name;
    int code = 0;
    std::unique_ptr<WritableFile> file = fs.OpenAppend(path, code);
    if (file != nullptr) code = file->Truncate(0);
    if (file != nullptr && code == 0) code = file->Append(text.data(), text.size());
    if (file != nullptr) {
        const int closing = file->Close();
        if (code == 0) code = closing;
    }
    const bool ok = file != nullptr && code == 0;
    // OpenAppend can return null with the code still 0, so -1 stands in to make sure some error
    // text is produced.
    if (!ok) error = ErrorNumberText(code != 0 ? code : -1);
    return ok;
}

// "aborted" is true for either a signal or a closed standard output. When both happened,
// abortReason says "signal". "errorLines" and "errorsOccurred" come from the same count.
int WriteSummary(ZARNConverterUtils& engine, const ExportRequest& request, const RunEnding& ending) {
    RunResults& results = engine.results();
    int64_t archives = 0;
    int64_t nuggetFiles = 0;
    // This must come before the totals below, because it fills in archives and nuggetFiles.
    Json devices = DevicesJson(results.deviceReports, archives, nuggetFiles);
    const int64_t errors = results.outcome.Errors();
    const int status = ending.status;
    Json summary = {
        {"program", "zarn-export"},
        {"version", kVersion},
        {"settings", SettingsJson(request)},
        {"runLog", results.runLogPath},
        {"started", ending.startedText},
        {"durationSeconds", ending.durationSeconds},
        {"devices", devices},
        {"shardDevices", ShardDevicesJson(results.shardDevices)},
        {"totals",
         {{"devices", results.deviceReports.size()},
          {"archives", archives},
          {"nuggetFiles", nuggetFiles},
          {"messagesRead", results.totalMessages},
          {"messagesKept", results.matchingMessages},
          {"outputFiles", results.outputFileReports.size()},
          {"bytesWritten", ending.written.bytes},
          {"linesWritten", ending.written.lines},
          {"errorLines", errors}}},
        {"outputFiles", OutputFilesJson(engine)},
        {"errorsOccurred", errors > 0},
        {"errorsByKind", ErrorsByKindJson(results.outcome)},
        {"firstErrors", results.outcome.FirstTexts()},
        {"aborted", ending.abortRequested || ending.pipeClosed},
        {"abortReason", ending.abortRequested ? Json("signal")
                        : ending.pipeClosed   ? Json("standard output closed")
                                              : Json(nullptr)},
        {"exitStatus", status},
    };
    // The text is indented by two spaces and ends with a newline.
    const std::string text = summary.dump(2) + "\n";
    // A summary that cannot be written turns a clean run's status into 1.
    const int failed = status == 0 ? 1 : status;
    if (request.summaryPath == "-") {
        int code = 0;
        // Flushing stdout first makes anything still buffered in stdio come out before the
        // summary, which is written straight to descriptor 1.
        std::fflush(stdout);
        if (WriteAll(1, text.data(), text.size(), code)) return status;
        std::fprintf(stderr, "zarn-export: the summary could not be written to standard output: %s\n",
                     ErrorNumberText(code).c_str());
        return failed;
    }
    std::string error;
    if (WriteReportFile(engine.fileSystem(), request.summaryPath, text, error)) return status;
    std::fprintf(stderr, "zarn-export: the summary could not be written to %s: %s\n", request.summaryPath.c_str(),
                 error.c_str());
    return failed;
}

}  // namespace zarn::exporter
