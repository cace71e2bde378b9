// zarn-export: the export engine without a window, for servers, scripts and
// benchmarks. It takes the dialog's options, read strictly, and adds its own:
// the options become one run's settings, the engine runs them, and the
// ending, the summary and the exit status report what it did.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/zarnconverterutils.h"
#include "output/standardoutput.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/civiltime.h"
#include "platform/process.h"
#include "tools/audit.h"
#include "tools/consolestatus.h"
#include "tools/exportoptions.h"
#include "tools/exportrequest.h"
#include "tools/plan.h"
#include "tools/summary.h"

namespace {

using namespace zarn;
using namespace zarn::exporter;

// The version that -version prints.
constexpr const char* kVersion = "1.0.0";

// Exit statuses.
constexpr int kExitClean = 0;
// Also the status when a clean run's summary cannot be written.
constexpr int kExitErrors = 1;
// Returned through Refuse for bad arguments, a request that cannot be read, a misplaced -audit,
// and an engine that did not start the run.
constexpr int kExitNothingRan = 2;
constexpr int kExitInterrupted = 130;  // 128 + SIGINT, whether SIGINT or SIGTERM
constexpr int kExitPipeClosed = 141;   // 128 + SIGPIPE, as a shell reports a writer ended by it

// Error lines of the run log repeated at the end of a run.
constexpr size_t kErrorLinesShown = 5;

// The -help text is kUsageHead, then OptionHelp(), then kUsageTail.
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

// Prints to standard error with the program's name in front, and always yields 2.
int Refuse(const std::string& message) {
    std::fprintf(stderr, "zarn-export: %s\n", message.c_str());
    return kExitNothingRan;
}

// Uses WallNow because the text is a calendar time. It is converted to milliseconds since the
// epoch for IsoUtcText.
std::string UtcNowText() {
    auto now = Clock::Native().WallNow();
    return IsoUtcText(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

// From how the run ended and the errors it counted.
int ExitStatus(const ZARNConverterUtils& engine, const ConsoleStatus& console) {
    // The order of these checks sets precedence: an abort outranks a closed pipe, and both outrank
    // the error count. A run aborted with errors therefore exits 130, not 1.
    if (console.abortRequested()) return kExitInterrupted;
    if (console.pipeClosed()) return kExitPipeClosed;
    return engine.results().outcome.Errors() > 0 ? kExitErrors : kExitClean;
}

// Sorting in place also fixes the order in which OutputFilesJson later lists the files. When a
// standard output sink exists, its counts replace the per-file sums. For example, files of 100 and
// 50 bytes give 150, but a sink that reports 2000 gives 2000.
Written WrittenBy(ZARNConverterUtils& engine, StandardOutputSink* sink) {
    Written written;
    std::vector<OutputFileReport>& files = engine.results().outputFileReports;
    std::sort(files.begin(), files.end(),
              [](const OutputFileReport& a, const OutputFileReport& b) { return a.path < b.path; });
    for (const OutputFileReport& f : files) {
        written.bytes += f.bytesWritten;
        written.lines += f.linesWritten;
    }
    if (sink != nullptr) {
        written.bytes = sink->bytes();
        written.lines = sink->lines();
    }
    return written;
}

// The last lines: the run log, the output and the first error lines.
void PrintEnding(const ZARNConverterUtils& engine, const ExportRequest& request, const RunEnding& ending,
                 bool quiet, bool toSink) {
    // The lines shown are drawn from the texts the outcome keeps, so the number shown must not
    // exceed the number kept.
    static_assert(RunOutcome::kKeptTexts >= kErrorLinesShown, "the lines shown are the texts kept");
    const RunResults& results = engine.results();
    const int64_t errors = results.outcome.Errors();
    // Quiet hides the ending only when there were no errors.
    if (quiet && errors == 0) return;
    // After a closed pipe, the run log and output lines are printed only when there are errors to
    // show with them.
    if (!ending.pipeClosed || errors > 0) {
        std::fprintf(stderr, "Run log: %s\n", results.runLogPath.c_str());
        if (request.settings.forward) {
            std::fprintf(stderr, "Output: forwarded to %s\n", request.settings.forward->url.c_str());
        } else if (toSink) {
            std::fprintf(stderr, "Output: standard output, %" PRIu64 " lines, %" PRIu64 " bytes written\n",
                         ending.written.lines, ending.written.bytes);
        } else {
            std::fprintf(stderr, "Output: %s, %zu files, %" PRIu64 " bytes written\n", request.formatFolder.c_str(),
                         results.outputFileReports.size(), ending.written.bytes);
        }
    }
    if (errors == 0) return;
    std::vector<std::string> texts = results.outcome.FirstTexts();
    // The count is capped both by the kept texts and by kErrorLinesShown. "more" counts every
    // error not shown. For example, 12 errors with 5 kept texts show 5 lines and then "... and 7
    // more".
    size_t shown = std::min(texts.size(), kErrorLinesShown);
    std::fprintf(stderr, "Errors (%" PRId64 " in the run log):\n", errors);
    for (size_t i = 0; i < shown; ++i) std::fprintf(stderr, "  %s\n", FitColumns(texts[i], texts[i].size()).c_str());
    int64_t more = errors - static_cast<int64_t>(shown);
    if (more > 0) std::fprintf(stderr, "  ... and %" PRId64 " more\n", more);
}

// Help, version or a refused command line: the status to exit with; else -1.
int AnswerWithoutRun(ParseResult parsed, const std::string& parseError) {
    // Every real exit status is 0 or above, so -1 tells the caller that a run should follow.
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

// The run of `request`, reported; returns the exit status.
int Export(const ParsedOptions& options, ZARNConverterUtils& engine, ExportRequest& request) {
    // When both -quiet and -verbose are given, quiet wins.
    const Verbosity verbosity =
        options.Has("quiet") ? Verbosity::Quiet : options.Has("verbose") ? Verbosity::Verbose : Verbosity::Normal;
    // Nothing else is printed to standard output: the lines have it alone.
    std::unique_ptr<StandardOutputSink> sink;
    // The sink is handed to the engine as a raw pointer. The unique_ptr keeps it alive through
    // RunExport and the reporting after it, which reads its counts.
    if (request.toStandardOutput) {
        sink = std::make_unique<StandardOutputSink>(1);
        request.settings.lineSink = sink.get();
    }
    ConsoleStatus console(engine, verbosity, sink.get());
    // Archive bytes are measured only when the console draws a progress line.
    request.settings.measureArchiveBytes = console.DrawsProgress();
    engine.observer = &console;
    const MessageWindow& window = request.settings.window;
    if (verbosity != Verbosity::Quiet && (window.HasStart() || window.HasEnd())) {
        std::fprintf(stderr, "Messages from %s until %s (UTC, end exclusive)\n",
                     window.HasStart() ? IsoUtcText(window.startMs).c_str() : "the first",
                     window.HasEnd() ? IsoUtcText(window.endMs).c_str() : "the last");
    }

    // Interrupts are caught only from here on, after the request has been read and -plan has been
    // handled.
    CatchInterrupts(kExitInterrupted);
    RunEnding ending;
    ending.startedText = UtcNowText();
    // The duration uses Now, while startedText uses WallNow.
    const auto started = Clock::Native().Now();
    console.Started();
    const bool ran = engine.RunExport(request.settings);
    ending.durationSeconds = std::chrono::duration<double>(Clock::Native().Now() - started).count();
    console.Finished();
    // A run that did not start gets no ending and no summary. An empty refusal text means the run
    // log could not be created.
    if (!ran) {
        const std::string& refusal = engine.results().refusal;
        return Refuse(!refusal.empty() ? refusal : "the run log could not be created in " + request.logFolder);
    }

    // ExitStatus, PrintEnding and WriteSummary all depend on these two flags being read after the
    // run.
    ending.abortRequested = console.abortRequested();
    ending.pipeClosed = console.pipeClosed();
    ending.status = ExitStatus(engine, console);
    // This must come before PrintEnding and WriteSummary, because both print ending.written and
    // rely on the sorted output files.
    ending.written = WrittenBy(engine, sink.get());
    PrintEnding(engine, request, ending, verbosity == Verbosity::Quiet, sink != nullptr);
    // The summary's result can replace the status, so its return value is what the process exits
    // with.
    return options.Has("summary-json") ? WriteSummary(engine, request, ending) : ending.status;
}

}  // namespace

int main(int argc, char** argv) {
    PrepareProcess();
    // When argc is 0, the range stays empty instead of starting past the end of argv.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // An audit command must be the first argument. It is dispatched before the export options are
    // parsed at all.
    if (!args.empty() && IsAuditCommand(args.front()))
        return RunAudit(std::vector<std::string>(args.begin() + 1, args.end()), stdout, stderr);
    ParsedOptions options;
    std::string parseError;
    int answered = AnswerWithoutRun(ParseExportCommandLine(args, options, parseError), parseError);
    if (answered >= 0) return answered;
    if (options.Has("audit")) return Refuse("-audit comes first: zarn-export -audit SUMMARY.json...");

    ZARNConverterUtils engine;
    ExportRequest request;
    std::string refusal;
    // Fills in the request and the engine's setup; -plan then uses them without exporting
    // anything.
    if (!ReadExportRequest(options, engine, request, refusal)) return Refuse(refusal);
    if (options.Has("plan")) return RunPlanCommand(engine, request);
    return Export(options, engine, request);
}
