// Whole exports of a small data folder: every message written once, into the
// right file, byte for byte, whatever the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <regex>
#include <tuple>

#include "engine/zarnconverterutils.h"
#include "support/datafolder.h"
#include "support/tempdir.h"

namespace zarn {
namespace {

struct NuggetRow {
    uint32_t version;
    std::string app;
    std::string host;
    std::string prefix;
    int messages;
    int pri;
};

struct ArchiveRow {
    std::string relative;  // below the data folder
    std::vector<NuggetRow> nuggets;
    bool deflate;
};

// Two device types, three devices, archives in year folders and one nested
// deeper; both header variants and layouts; stored and deflated members.
const std::vector<ArchiveRow> kArchives = {
    {"Firewall/10.0.0.1/y2020/10.0.0.1_0001.dat", {{4, "fwA", "hostA", "alpha", 5, 134}, {1, "fwA", "hostA", "beta", 3, 13}}, true},
    {"Firewall/10.0.0.1/y2020/10.0.0.1_0002.dat", {{2, "fwA", "hostB", "gamma", 4, 0}}, false},
    {"Firewall/10.0.0.2/y2021/10.0.0.2_0001.dat", {{4, "fwB", "hostC", "delta", 7, 191}}, true},
    {"Linux/192.168.1.20/y2021/deeper/192.168.1.20_0007.dat",
     {{1, "sshd", "hostD", "eps", 2, 86}, {4, "sshd", "hostD", "zeta", 6, 38}},
     true},
};

// The line each format makes, built here with the C library's own formatting.
std::string ExpectedLine(int32_t format, const NuggetRow& row, const std::string& stem, uint64_t timeMs,
                         const std::string& message) {
    time_t seconds = static_cast<time_t>(timeMs / 1000);
    struct tm fields {};
    gmtime_r(&seconds, &fields);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &fields);
    unsigned ms = static_cast<unsigned>(timeMs % 1000);
    char line[1024];
    if (format == Tidebridge) {
        std::snprintf(line, sizeof line, "[%s] [%s] [%s] [%" PRIu64 "] [] %s", row.app.c_str(), row.host.c_str(),
                      stem.c_str(), timeMs, message.c_str());
    } else if (format == Syslog5424) {
        std::snprintf(line, sizeof line, "<%d>1 %s.%03uZ %s %s - - [lc@36807 lc.cid=\"%s\" lc.ctime=\"%" PRIu64 "\"] %s",
                      row.pri, date, ms, stem.c_str(), row.app.c_str(), row.host.c_str(), timeMs, message.c_str());
    } else {
        std::snprintf(line, sizeof line, "%s.%03uZ %s %s - - %s", date, ms, stem.c_str(), row.app.c_str(), message.c_str());
    }
    return line;
}

// Builds the data folder and returns, per output file name, the lines it must hold.
std::map<std::string, std::vector<std::string>> BuildDataFolder(const std::string& data, int32_t format) {
    std::map<std::string, std::vector<std::string>> expected;
    uint64_t timeMs = 1588769753123;
    for (const ArchiveRow& archive : kArchives) {
        std::string name = archive.relative.substr(archive.relative.rfind('/') + 1);
        std::string stem = name.substr(0, name.rfind('_'));
        std::vector<std::string> nuggets;
        for (const NuggetRow& row : archive.nuggets) {
            test::NuggetSpec spec;
            spec.version = row.version;
            spec.appName = row.app;
            spec.host = row.host;
            spec.messages = test::Messages(row.prefix + " message with [brackets] and \"quotes\"", row.messages);
            spec.firstTimeMs = timeMs;
            spec.pri = row.pri;
            // The file is named after the first Nugget File of the archive.
            const NuggetRow& first = archive.nuggets.front();
            std::string file = first.host + "__" + first.app + "__" + stem + "__" + std::to_string(0) + ".1.log";
            for (size_t i = 0; i < spec.messages.size(); ++i) {
                expected[file].push_back(ExpectedLine(format, row, stem, timeMs + i * 1000, spec.messages[i]));
            }
            timeMs += 3600000;
            nuggets.push_back(test::MakeNugget(spec));
        }
        test::PutFile(data + "/" + archive.relative, test::MakeArchive(nuggets, archive.deflate));
    }
    return expected;
}

class ExactnessTest : public ::testing::TestWithParam<std::tuple<int, int32_t>> {};

TEST_P(ExactnessTest, EveryMessageOnceWhateverTheThreadCount) {
    test::TempDir dir;
    std::string data = dir.Path("data");
    std::string out = dir.Path("out");
    test::MakeFolders(out);
    const auto [threads, format] = GetParam();
    auto expectedFiles = BuildDataFolder(data, format);

    ZARNConverterUtils engine;
    test::ExportSettings settings;
    settings.threads = threads;
    settings.format = format;
    test::ExportResult result = test::RunExportInto(engine, data, out, settings);
    ASSERT_TRUE(result.ran);
    EXPECT_FALSE(result.errors) << result.log;

    // Which thread exported a device varies; the rest of each name does not.
    std::vector<std::string> written, expected;
    std::map<std::string, std::vector<std::string>> byName;
    for (const auto& [name, contents] : result.files) {
        std::string withoutThread = std::regex_replace(name, std::regex("__\\d+\\.1\\.log$"), "__0.1.log");
        for (const std::string& line : test::SplitLines(contents)) {
            written.push_back(line);
            byName[withoutThread].push_back(line);
        }
    }
    for (const auto& [name, lines] : expectedFiles) expected.insert(expected.end(), lines.begin(), lines.end());
    std::sort(written.begin(), written.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);
    // Each archive's lines are in its own file, in record order.
    EXPECT_EQ(byName, expectedFiles);
    EXPECT_EQ(result.totalMessages, static_cast<int64_t>(expected.size()));
    EXPECT_EQ(result.matchingMessages, static_cast<int64_t>(expected.size()));

    // The run's totals are the sums of the per-archive summaries.
    std::regex summary(R"(\] \.+ (\d+) matching messages out of (\d+) messages total in \d+ in Archive File)");
    int64_t matched = 0, total = 0;
    for (const std::string& text : test::LogTexts(result.log)) {
        std::smatch m;
        if (std::regex_search(text, m, summary)) {
            matched += std::stoll(m[1]);
            total += std::stoll(m[2]);
        }
    }
    EXPECT_EQ(matched, result.matchingMessages);
    EXPECT_EQ(total, result.totalMessages);
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndFormats, ExactnessTest,
                         ::testing::Combine(::testing::Values(1, 2, 8, 64),
                                            ::testing::Values(Simple, Tidebridge, Syslog5424)));

}  // namespace
}  // namespace zarn
