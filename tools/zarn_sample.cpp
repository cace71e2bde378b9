// zarn-sample: writes a sample ZARN database for tests, demonstrations and
// benchmarks of the exporter.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "tools/samplegen.h"

// Parses the arguments: help prints the usage and exits 0, and bad arguments exit 2 with a hint. A
// failed generation exits 1 with its error. On success, one line with the report's counts and the
// elapsed time goes to standard output.
int main(int argc, char** argv) {
    zarn::PrepareProcess();
    using namespace zarn::sample;
    std::vector<std::string> args(argv + 1, argv + argc);
    SampleOptions options;
    std::string error;
    switch (ParseSampleCommandLine(args, options, error)) {
        case CommandLineResult::Help:
            std::fputs(SampleUsage().c_str(), stdout);
            return 0;
        case CommandLineResult::Error:
            std::fprintf(stderr, "zarn-sample: %s\nTry 'zarn-sample --help' for more information.\n",
                         error.c_str());
            return 2;
        case CommandLineResult::Run:
            break;
    }

    // The timing covers only the generation, not the parsing.
    auto started = zarn::Clock::Native().Now();
    SampleReport report;
    if (!GenerateSampleDatabase(options, report, error)) {
        std::fprintf(stderr, "zarn-sample: %s\n", error.c_str());
        return 1;
    }
    double seconds = std::chrono::duration<double>(zarn::Clock::Native().Now() - started).count();
    // The int64_t counts are cast to long long so that they match %lld on every platform.
    std::printf("zarn-sample: wrote %lld folders, %lld archives, %lld Nugget Files, %lld messages, "
                "%lld bytes to %s in %.1f s\n",
                static_cast<long long>(report.folders), static_cast<long long>(report.archives),
                static_cast<long long>(report.nuggetFiles), static_cast<long long>(report.messages),
                static_cast<long long>(report.bytes), options.out.c_str(), seconds);
    return 0;
}
