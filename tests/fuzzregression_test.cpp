// Replays every input a fuzz target ever failed on through the same code as
// the target (fuzz/targets.cpp), so that the normal and the sanitizer builds
// catch a fault that comes back. Inputs live in
// fixtures/fuzz-regressions/<target>/, one file each, named after the fault.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "fuzz/targets.h"
#include "support/tempdir.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

TEST(FuzzRegressions, EveryKeptInputPasses) {
    test::TempDir dir;
    fuzz::ExportHarness harness(dir.path());
    const std::map<std::string, std::function<std::string(const uint8_t*, size_t)>> targets = {
        {"archive", fuzz::FuzzArchive},
        {"nuggetfile", fuzz::FuzzNuggetFile},
        {"export", [&](const uint8_t* data, size_t size) { return fuzz::FuzzExport(harness, data, size); }},
        {"commandline", fuzz::FuzzCommandLine},
    };
    int replayed = 0;
    for (const auto& folder : fs::directory_iterator(fs::path(ZARN_FIXTURE_DIR) / "fuzz-regressions")) {
        const std::string target = folder.path().filename().string();
        auto run = targets.find(target);
        ASSERT_NE(run, targets.end()) << "no fuzz target named " << target;
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            const std::string bytes = test::ReadFile(entry.path().string());
            SCOPED_TRACE(target + "/" + entry.path().filename().string());
            EXPECT_EQ(run->second(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "");
            ++replayed;
        }
    }
    // At least the damaged deflate stream that libdeflate took and zlib
    // refused, which made the one-call inflate deliver bytes where streaming
    // reported a data error.
    EXPECT_GE(replayed, 1);
}

}  // namespace
}  // namespace zarn
