// The values a record inherits when it does not state its own: the time from
// the record before it, the PRI from the last kept record of an RFC 5424 run,
// both starting afresh (at 0 and 13) with every Nugget File. Hand-built
// records go through a whole export; the lines are written out in full.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/runreport.h"
#include "engine/zarnconverterutils.h"
#include "support/datafolder.h"
#include "support/tempdir.h"
#include "tools/archivewriter.h"

namespace zarn {
namespace {

// Records of layout 1: time (16 hex digits) at 0, PRI at 26, text at 30. The
// export leaves out every message that holds "drop".
struct CarryCase {
    const char* what;
    int nuggetFile;  // 0 or 1, both in the same archive
    const char* record;
    // The lines written; all three empty for a message left out.
    const char* simple;
    const char* tidebridge;
    const char* syslog;
};

const CarryCase kCases[] = {
    {"first record, neither time nor PRI readable: 0 and 13", 0,
     "---------------- 00000010 --- first",
     "1970-01-01T00:00:00.000Z 10.1.2.3 fw01 - - first",
     "[fw01] [collector7] [10.1.2.3] [0] [] first",
     "<13>1 1970-01-01T00:00:00.000Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"collector7\" lc.ctime=\"0\"] first"},
    {"time and PRI read", 0,
     "00000171ea0e8823 00000010 134 second",
     "2020-05-06T12:55:53.123Z 10.1.2.3 fw01 - - second",
     "[fw01] [collector7] [10.1.2.3] [1588769753123] [] second",
     "<134>1 2020-05-06T12:55:53.123Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"collector7\" "
     "lc.ctime=\"1588769753123\"] second"},
    {"neither readable: both carried from the record before", 0,
     "zzzzzzzzzzzzzzzz 00000010 abc third",
     "2020-05-06T12:55:53.123Z 10.1.2.3 fw01 - - third",
     "[fw01] [collector7] [10.1.2.3] [1588769753123] [] third",
     "<134>1 2020-05-06T12:55:53.123Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"collector7\" "
     "lc.ctime=\"1588769753123\"] third"},
    {"PRI after white space and a plus sign", 0,
     "00000171ea0e8c0b 00000010  +7 fourth",
     "2020-05-06T12:55:54.123Z 10.1.2.3 fw01 - - fourth",
     "[fw01] [collector7] [10.1.2.3] [1588769754123] [] fourth",
     "<7>1 2020-05-06T12:55:54.123Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"collector7\" "
     "lc.ctime=\"1588769754123\"] fourth"},
    {"left out: its time carries on, its PRI is never read", 0,
     "00000171ea0e8ff3 00000010  99 drop fifth", "", "", ""},
    {"after the left-out record: its time, the PRI of the last kept one", 0,
     "---------------- 00000010 --- sixth",
     "2020-05-06T12:55:55.123Z 10.1.2.3 fw01 - - sixth",
     "[fw01] [collector7] [10.1.2.3] [1588769755123] [] sixth",
     "<7>1 2020-05-06T12:55:55.123Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"collector7\" "
     "lc.ctime=\"1588769755123\"] sixth"},
    {"next Nugget File of the archive starts again at 0 and 13", 1,
     "---------------- 00000010 --- seventh",
     "1970-01-01T00:00:00.000Z 10.1.2.3 fw01 - - seventh",
     "[fw01] [collector7] [10.1.2.3] [0] [] seventh",
     "<13>1 1970-01-01T00:00:00.000Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"collector7\" lc.ctime=\"0\"] seventh"},
};

class CollectingSink final : public LineSink {
public:
    bool Write(const char* data, size_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(data, length);
        return true;
    }
    std::string Text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

// The lines go to the output file and, for RFC 5424, also in a second run to
// a line sink (the exporter's standard output), which reads the PRI on a path
// of its own.
TEST(CarryOverTest, TimeAndPriCarryWithinANuggetFileAndRestartInTheNext) {
    test::TempDir dir;
    const std::string data = dir.Path("data");
    std::vector<std::string> records[2];
    for (const CarryCase& c : kCases) records[c.nuggetFile].push_back(c.record);
    std::vector<std::string> nuggets;
    for (const std::vector<std::string>& r : records) {
        sample::NuggetHeaderValues values;
        values.version = 1;
        values.fileTime = 1588769753;
        values.appName = "fw01";
        nuggets.push_back(sample::BuildNuggetFile(values, sample::TextHeaderWithHost("collector7"), r));
    }
    test::PutFile(data + "/Firewall/10.1.2.3/y2020/10.1.2.3_0001.dat", test::MakeArchive(nuggets));

    const int32_t formats[] = {Simple, Tidebridge, Syslog5424};
    for (int32_t format : formats) {
        for (bool toSink : {false, true}) {
            if (toSink && format != Syslog5424) continue;
            SCOPED_TRACE(std::string(kFormatFolderNames[format]) + (toSink ? ", line sink" : ", output file"));
            const std::string out = dir.Path("out-" + std::to_string(format) + (toSink ? "-sink" : "-file"));
            test::MakeFolders(out);
            ZARNConverterUtils engine;
            CollectingSink sink;
            if (toSink) engine.settings.lineSink = &sink;
            test::ExportSettings settings;
            settings.format = format;
            settings.threads = 1;
            settings.regexFilter = "drop";
            settings.exclude = true;
            test::ExportResult result = test::RunExportInto(engine, data, out, settings);
            ASSERT_TRUE(result.ran);
            EXPECT_FALSE(result.errors) << result.log;

            std::string written;
            if (toSink) {
                written = sink.Text();
                EXPECT_TRUE(result.files.empty());
            } else {
                ASSERT_EQ(result.files.size(), 1u);
                written = result.files.begin()->second;
            }
            std::vector<std::string> lines = test::SplitLines(written);
            size_t next = 0;
            for (const CarryCase& c : kCases) {
                const char* expected = format == Simple ? c.simple : format == Tidebridge ? c.tidebridge : c.syslog;
                if (*expected == '\0') continue;
                ASSERT_LT(next, lines.size()) << c.what;
                EXPECT_EQ(lines[next++], expected) << c.what;
            }
            EXPECT_EQ(next, lines.size());
        }
    }
}

}  // namespace
}  // namespace zarn
