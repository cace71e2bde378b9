// zarn-export -plan against real runs of the same options, and -audit over
// the summaries of sharded, repeated and incremental runs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/datafolder.h"
#include "support/runtool.h"
#include "support/tempdir.h"
#include "tools/samplegen.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

using Outcome = test::ToolOutcome;
using test::Describe;
using test::RunTool;

Json ReadJson(const std::string& path) { return Json::parse(test::ReadFile(path)); }

class PlanAuditTest : public ::testing::Test {
protected:
    void SetUp() override {
        sample::SampleOptions options;
        options.out = data_;
        options.devices = 6;
        options.archives = 2;
        options.nuggets = 3;
        options.messages = 150;
        options.days = 10;
        options.seed = 26;
        sample::SampleReport report;
        std::string error;
        ASSERT_TRUE(sample::GenerateSampleDatabase(options, report, error)) << error;
    }

    // A run into `out` with a summary at `summary`; it must complete.
    void Export(const std::string& out, const std::string& summary, Strings extra = {}) {
        Strings args = {"-input", data_, "-output", out, "-quiet", "-threads", "2", "--summary-json", summary};
        args.insert(args.end(), extra.begin(), extra.end());
        Outcome o = RunTool(dir_, args);
        ASSERT_EQ(o.status, 0) << Describe(o);
    }

    test::TempDir dir_;
    std::string data_ = dir_.Path("data");
};

// The plan of every format and selection counts what the run then reports,
// and estimates its output within 10%.
TEST_F(PlanAuditTest, PlanCountsWhatTheRunReports) {
    struct Case {
        const char* name;
        Strings options;
    };
    const Case cases[] = {
        {"tidebridge", {"-tidebridge"}},
        {"simple", {"-simple"}},
        {"syslog", {"-syslog"}},
        {"days", {"-starttime", "20200103", "-endtime", "20200106"}},
        {"shard", {"--shard", "1/3"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir_.Path("out-" + std::to_string(n));
        const std::string planPath = dir_.Path("plan-" + std::to_string(n) + ".json");
        const std::string runPath = dir_.Path("run-" + std::to_string(n++) + ".json");
        fs::create_directories(out);
        Strings args = {"-input", data_, "-output", out, "-plan", "--summary-json", planPath};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Outcome o = RunTool(dir_, args);
        ASSERT_EQ(o.status, 0) << Describe(o);
        EXPECT_NE(o.out.find("Estimated output: "), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("Estimated run time: "), std::string::npos) << o.out;
        // Nothing but the plan's run log is written.
        Strings written;
        for (const auto& e : fs::directory_iterator(out)) written.push_back(e.path().filename().string());
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].rfind("ZARNExportUtility-", 0), 0u) << written[0];
        fs::remove(fs::path(out) / written[0]);

        Export(out, runPath, c.options);
        const Json plan = ReadJson(planPath);
        const Json run = ReadJson(runPath);
        EXPECT_EQ(plan["plan"], true);
        EXPECT_EQ(plan["totals"]["devices"], run["totals"]["devices"]);
        EXPECT_EQ(plan["totals"]["archives"], run["totals"]["archives"]);
        EXPECT_EQ(plan["totals"]["nuggetFiles"], run["totals"]["nuggetFiles"]);
        EXPECT_EQ(plan["totals"]["messages"], run["totals"]["messagesRead"]);
        ASSERT_GT(run["totals"]["nuggetFiles"].get<int64_t>(), 0);
        int64_t archiveBytes = 0;
        std::set<std::string> runDevices, planDevices;
        for (const Json& d : run["devices"]) {
            runDevices.insert(d["key"].get<std::string>());
            for (const Json& a : d["archives"]) {
                archiveBytes += a["bytes"].get<int64_t>();
                // Every Nugget File listed: those exported, the rest left out by the day filter.
                int exported = 0;
                for (const Json& n : a["nuggetFileList"]) {
                    const std::string status = n["status"].get<std::string>();
                    exported += status == "exported" ? 1 : 0;
                    EXPECT_TRUE(status == "exported" || status == "outsideDays") << status;
                    EXPECT_GT(n["compressedSize"].get<int64_t>(), 0);
                }
                EXPECT_EQ(a["nuggetFileList"].size(), 3u);
                EXPECT_EQ(exported, a["nuggetFiles"].get<int>());
            }
        }
        for (const Json& d : plan["devices"]) planDevices.insert(d["key"].get<std::string>());
        EXPECT_EQ(planDevices, runDevices);
        EXPECT_EQ(plan["totals"]["archiveBytes"].get<int64_t>(), archiveBytes);
        const double estimated = plan["estimate"]["outputBytes"].get<double>();
        const double written_ = run["totals"]["bytesWritten"].get<double>();
        EXPECT_NEAR(estimated, written_, written_ * 0.10) << "estimated " << estimated << ", written " << written_;
    }
    // A plan into an output folder that does not exist creates nothing.
    Outcome o = RunTool(dir_, {"-input", data_, "-output", dir_.Path("none"), "-plan"});
    EXPECT_EQ(o.status, 0) << Describe(o);
    EXPECT_FALSE(fs::exists(dir_.Path("none")));
}

// Replaces the archive at `path` by one whose Nugget Files differ (the first
// lies at the same offset as before, with other contents).
void ReplaceArchive(const std::string& path) {
    std::vector<std::string> nuggets;
    for (int i = 0; i < 3; ++i) {
        test::NuggetSpec spec;
        spec.fileTime = 1577880000 + i;
        spec.messages = test::Messages("replaced " + std::to_string(i), 40);
        nuggets.push_back(test::MakeNugget(spec));
    }
    test::PutFile(path, test::MakeArchive(nuggets));
}

std::string FirstArchive(const std::string& data) {
    std::vector<std::string> archives;
    for (const auto& e : fs::recursive_directory_iterator(data)) {
        if (e.path().extension() == ".dat") archives.push_back(e.path().string());
    }
    std::sort(archives.begin(), archives.end());
    return archives.at(0);
}

// An incremental plan counts the Nugget Files that are new or changed since
// the state was written, as the next incremental run exports them, and
// leaves the state as it was.
TEST_F(PlanAuditTest, IncrementalPlanCountsWhatTheNextRunExports) {
    const std::string out = dir_.Path("out");
    Export(out, dir_.Path("first.json"), {"-incremental"});
    ReplaceArchive(FirstArchive(data_));
    const std::string statePath = out + "/output-tidebridge/.zarn-export-state.sqlite";
    const std::string stateBefore = test::ReadFile(statePath);
    const auto formatFolder = test::ReadTree(out + "/output-tidebridge");

    Outcome o = RunTool(dir_, {"-input", data_, "-output", out, "-incremental", "-plan", "--summary-json",
                               dir_.Path("plan.json")});
    ASSERT_EQ(o.status, 0) << Describe(o);
    EXPECT_EQ(test::ReadFile(statePath), stateBefore);
    EXPECT_EQ(test::ReadTree(out + "/output-tidebridge"), formatFolder);  // no -wal or -shm file either
    const Json plan = ReadJson(dir_.Path("plan.json"));
    EXPECT_EQ(plan["incrementalState"]["problem"], nullptr) << o.out;
    EXPECT_EQ(plan["totals"]["changedNuggetFiles"], 1) << o.out;
    EXPECT_EQ(plan["totals"]["newNuggetFiles"], 2) << o.out;
    EXPECT_EQ(plan["totals"]["exportedBefore"].get<int64_t>(), 6 * 2 * 3 - 3) << o.out;

    Export(out, dir_.Path("second.json"), {"-incremental"});
    const Json run = ReadJson(dir_.Path("second.json"));
    EXPECT_EQ(plan["totals"]["nuggetFiles"], run["totals"]["nuggetFiles"]);
    EXPECT_EQ(plan["totals"]["messages"], run["totals"]["messagesRead"]);

    // With other settings a run would refuse; the plan refuses as the run would.
    o = RunTool(dir_, {"-input", data_, "-output", out, "-incremental", "-regex", "deny", "-plan"});
    EXPECT_EQ(o.status, 2) << Describe(o);
    EXPECT_NE(o.err.find("belongs to other settings"), std::string::npos) << o.err;
}

// The audit over the summaries of several runs, one case per way coverage can
// be exact or not.
TEST_F(PlanAuditTest, AuditTellsExactCoverageFromGapsDuplicatesAndDisagreement) {
    Strings shards;
    for (int k = 0; k < 3; ++k) {
        shards.push_back(dir_.Path("shard-" + std::to_string(k) + ".json"));
        Export(dir_.Path("shard-" + std::to_string(k)), shards.back(), {"--shard", std::to_string(k) + "/3"});
    }
    // A shard that holds devices, to leave out and to run twice.
    int full = -1;
    for (int k = 0; k < 3 && full < 0; ++k) full = ReadJson(shards[k])["devices"].empty() ? -1 : k;
    ASSERT_GE(full, 0);
    const std::string again = dir_.Path("again.json");
    Export(dir_.Path("again"), again, {"--shard", std::to_string(full) + "/3"});
    const std::string half0 = dir_.Path("half-0.json"), half1 = dir_.Path("half-1.json");
    Export(dir_.Path("half-0"), half0, {"--shard", "0/2"});
    Export(dir_.Path("half-1"), half1, {"--shard", "1/2", "-syslog"});

    Strings missingOne;
    for (int k = 0; k < 3; ++k) {
        if (k != full) missingOne.push_back(shards[k]);
    }
    Strings twice = shards;
    twice.push_back(again);
    const std::string bad = dir_.Path("bad.json");
    test::WriteFile(bad, "{\"program\": \"zarn-export\",");

    struct Case {
        const char* name;
        Strings summaries;
        int status;
        Strings expected;  // texts the report holds
    };
    const Case cases[] = {
        {"exact", shards, 0, {"Settings agree: format \"TIDEBRIDGE\"", "Coverage EXACT: 6 devices (6 exactly once"}},
        {"missing shard", missingOne, 1,
         {"Shards: shards without a summary: " + std::to_string(full) + " of 3", "NOT AT ALL",
          "has no summary", "Coverage NOT EXACT"}},
        {"shard twice", twice, 1, {"MORE THAN ONCE", "Coverage NOT EXACT"}},
        {"settings differ", {half0, half1}, 1,
         {"Settings DIFFER: format differs: \"5424SYSLOG\" (run", "Coverage NOT EXACT"}},
        {"unreadable summary", {shards[0], bad}, 2, {}},
        {"no summaries", {}, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Strings args = {"-audit"};
        args.insert(args.end(), c.summaries.begin(), c.summaries.end());
        Outcome o = RunTool(dir_, args);
        EXPECT_EQ(o.status, c.status) << Describe(o);
        for (const std::string& text : c.expected) EXPECT_NE(o.out.find(text), std::string::npos) << text << "\n" << o.out;
        if (c.status == 2) {
            EXPECT_TRUE(o.out.empty()) << o.out;
            EXPECT_FALSE(o.err.empty());
        }
    }
}

// Incremental runs add up to one export: an archive replaced between them has
// its changed Nugget Files exported again, and that is exact, reported as such.
TEST_F(PlanAuditTest, AuditOfAnIncrementalHistoryWithAChangedArchive) {
    const std::string out = dir_.Path("out");
    Export(out, dir_.Path("1.json"), {"-incremental"});
    ReplaceArchive(FirstArchive(data_));
    Export(out, dir_.Path("2.json"), {"-incremental"});
    Export(out, dir_.Path("3.json"), {"-incremental"});  // nothing new

    Outcome o = RunTool(dir_, {"-audit", dir_.Path("3.json"), dir_.Path("1.json"), dir_.Path("2.json")});
    EXPECT_EQ(o.status, 0) << Describe(o);
    EXPECT_NE(o.out.find("1 changed since an earlier run and exported again"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Coverage EXACT"), std::string::npos) << o.out;

    // The same history with an ordinary run of everything beside it exports everything twice.
    Export(dir_.Path("full"), dir_.Path("full.json"));
    o = RunTool(dir_, {"-audit", dir_.Path("1.json"), dir_.Path("2.json"), dir_.Path("full.json")});
    EXPECT_EQ(o.status, 1) << Describe(o);
    EXPECT_NE(o.out.find("Coverage NOT EXACT: 6 devices (0 exactly once"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace zarn
