// zarn-export: the export engine without a window, for servers, scripts and
// benchmarks. It takes the dialog's command-line options with the same
// meaning and checks.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/commandline.h"
#include "engine/zarnconverterutils.h"
#include "output/regexfilter.h"
#include "platform/console.h"

namespace {

using zarn::CommandLineOptions;
using zarn::ZARNConverterUtils;

constexpr const char* kVersion = "1.0.0";

// Exit statuses.
constexpr int kExitClean = 0;
constexpr int kExitErrorsOrAborted = 1;
constexpr int kExitNothingRan = 2;

const char kUsage[] =
    "Usage: zarn-export -input DATA -output OUT [options]\n"
    "\n"
    "Exports the messages of a ZARN data folder into text files, without a window.\n"
    "Takes the command-line options of ZARNExportUtility with the same meaning.\n"
    "\n"
    "  -input DATA        ZARN data folder (hivedir), or a sub-folder down to a device folder\n"
    "  -output OUT        existing output folder; files go below it, the run log into it\n"
    "  -simple            simple syslog-like lines, for reading\n"
    "  -tidebridge        tidebridge lines, for importing (default)\n"
    "  -syslog            RFC 5424 syslog lines (wins over -tidebridge, which wins over -simple)\n"
    "  -threads N         processing threads, 1 to 64 (default 8)\n"
    "  -starttime DAY     first day to export, YYYYMMDD, local calendar day\n"
    "  -endtime DAY       last day to export, YYYYMMDD, local calendar day\n"
    "  -regex EXPR        keep only messages in which EXPR finds a match (case-insensitive)\n"
    "  -exclude           drop the messages that -regex finds instead\n"
    "  -clean             empty the format's output folder before starting\n"
    "  -limit             split output files before they reach 4 GB\n"
    "  -device PATH       export this device folder (repeatable); default: every device found\n"
    "  -export, -exit, -preview\n"
    "                     accepted and ignored, so that one command line serves both programs\n"
    "  -version           print the version and exit\n"
    "  -help, -h, -?      print this text and exit\n"
    "\n"
    "Status texts go to standard error, ending with the run's summary; on a terminal\n"
    "one self-updating line shows the percentage and the status instead. The run log\n"
    "ZARNExportUtility-<UTC time>.log is written into the output folder.\n"
    "\n"
    "Ctrl-C asks the run to abort: the current Nugget Files are finished, the summary\n"
    "is written and the run log closed. A second Ctrl-C exits at once.\n"
    "\n"
    "Exit status: 0 the run completed without errors; 1 the run completed with errors\n"
    "or was aborted; 2 nothing ran (bad arguments, invalid inputs, no run log).\n";

// The engine's callbacks are plain functions: their state lives here.
ZARNConverterUtils* gEngine = nullptr;
bool gTerminal = false;
int gPercent = 0;
std::string gStatus;
bool gAbortRequested = false;

void DrawStatusLine() {
    // Carriage return, the line, and clear to the end of the line.
    std::fprintf(stderr, "\r%3d%% %s\x1b[K", gPercent, gStatus.c_str());
    std::fflush(stderr);
}

void OnStatusText(const char* text) {
    if (gStatus == text) return;
    gStatus = text;
    if (gTerminal) {
        DrawStatusLine();
    } else {
        std::fprintf(stderr, "%s\n", text);
    }
}

void OnProgress(int32_t percent) {
    if (percent == gPercent) return;
    gPercent = percent;
    if (gTerminal) DrawStatusLine();
}

// Called by the engine's progress loop where a window would handle its events.
void OnDispatch() {
    if (zarn::InterruptCount() > 0 && !gAbortRequested && gEngine->running && !gEngine->aborted) {
        gAbortRequested = true;
        gEngine->RequestAbort();
    }
}

int Refuse(const std::string& message) {
    std::fprintf(stderr, "zarn-export: %s\n", message.c_str());
    return kExitNothingRan;
}

std::string WithoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && path.back() == zarn::kPathSeparator) path.pop_back();
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLineOptions options;
    options.ParseCommandLine(argc, argv);
    if (options.HasOption("-help") || options.HasOption("-h") || options.HasOption("-?")) {
        std::fputs(kUsage, stdout);
        return kExitClean;
    }
    if (options.HasOption("-version")) {
        std::printf("zarn-export Version %s (Built %s %s)\n", kVersion, __DATE__, __TIME__);
        return kExitClean;
    }

    ZARNConverterUtils engine;
    gEngine = &engine;

    std::string input = WithoutTrailingSeparators(options.GetOptionValue("-input"));
    std::string output = WithoutTrailingSeparators(options.GetOptionValue("-output"));
    if (!options.HasOption("-input") || input.empty()) return Refuse("-input DATA is required (see -help)");
    if (!options.HasOption("-output") || output.empty()) return Refuse("-output OUT is required (see -help)");
    if (!engine.ValidateDataFolder(input))
        return Refuse("invalid ZARN data folder: " + input + " (no device folder with year folders below it)");
    if (!engine.IsDirectory(output)) return Refuse("output folder does not exist: " + output);

    int32_t format = zarn::Tidebridge;
    if (options.HasOption("-simple")) format = zarn::Simple;
    if (options.HasOption("-tidebridge")) format = zarn::Tidebridge;
    if (options.HasOption("-syslog")) format = zarn::Syslog5424;

    int32_t threads = 8;
    if (options.HasOption("-threads")) {
        std::string value = options.GetOptionValue("-threads");
        threads = zarn::ReadDecimal(value);
        if (threads < 1 || threads > zarn::kMaxThreads)
            return Refuse("-threads must be between 1 and 64, not '" + value + "'");
    }

    int64_t utcStart = 0;
    int64_t utcEnd = 0;
    for (const char* name : {"-starttime", "-endtime"}) {
        if (!options.HasOption(name)) continue;
        std::string value = options.GetOptionValue(name);
        int64_t day = 0;
        if (!zarn::ParseDay(value, day))
            return Refuse(std::string(name) + " takes a day as YYYYMMDD (year from 1970), not '" + value + "'");
        if (std::strcmp(name, "-starttime") == 0) {
            utcStart = zarn::StartBoundOf(day);
        } else {
            utcEnd = zarn::EndBoundOf(day);
        }
    }

    std::string regex = options.GetOptionValue("-regex");
    std::string regexError;
    if (!zarn::CheckRegex(regex, regexError)) return Refuse("invalid -regex: " + regexError);

    std::vector<std::string> devices;
    for (const std::string& device : options.GetRepeatedValues("-device")) {
        std::string path = WithoutTrailingSeparators(device);
        if (!engine.IsDirectory(path)) return Refuse("device folder does not exist: " + device);
        devices.push_back(path);
    }

    gTerminal = zarn::StatusLineTerminal();
    engine.statusCallback = OnStatusText;
    engine.progressCallback = OnProgress;
    engine.dispatchCallback = OnDispatch;

    zarn::CatchInterrupts(kExitErrorsOrAborted);

    bool ran = engine.RunExport(input, devices, output, format, utcStart, utcEnd, regex,
                                options.HasOption("-exclude"), threads, options.HasOption("-clean"),
                                options.HasOption("-limit"));
    if (gTerminal) std::fputc('\n', stderr);
    if (!ran) return Refuse("the run log could not be created in " + output);
    return engine.errorsOccurred || gAbortRequested ? kExitErrorsOrAborted : kExitClean;
}
