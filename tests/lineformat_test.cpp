/*
 * Tests how LineFormatter::FormatLine turns one message into a line in the Tidebridge, Syslog5424
 * or Simple format. FormatLine writes the line and a terminating zero into a caller's buffer and
 * returns the line's length. A table test fixes the exact text of each format for edge inputs, and
 * another test checks the cut to 16,383 characters. The remaining tests walk one formatter through
 * many times, because the date shown for a second is kept from one call to the next, and compare
 * its date with gmtime_r and strftime.
 */
#include "output/lineformat.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace zarn {
namespace {

// Formats into a buffer of exactly kMessageBufferSize bytes, so that the
// sanitizer build catches a write past its end.
class LineFormatTest : public ::testing::Test {
protected:
    // The defaults are the worked-example values. FormatLine takes appName before host, the
    // reverse of this helper's order, so a swap here would exchange the two fields silently.
    std::string Format(int32_t format, uint64_t timeMs, const std::string& message, int32_t pri = 13,
                       const char* host = "collector7", const char* appName = "fw01",
                       const char* archiveStem = "10.1.2.3") {
        // The message goes in as a pointer and a byte count, and the returned length leaves out
        // the terminating zero.
        size_t length = formatter_.FormatLine(buffer_.get(), format, timeMs, pri, message.data(), message.size(),
                                              appName, host, archiveStem);
        // Reading buffer_[length] also shows that the line plus its zero fit in the
        // kMessageBufferSize bytes.
        EXPECT_EQ(buffer_[length], '\0');
        return std::string(buffer_.get(), length);
    }
    // The "%Y-%m-%dT%H:%M:%S.mmm" part of a Simple line.
    std::string DateOf(uint64_t timeMs) { return Format(Simple, timeMs, "").substr(0, 23); }

    // The formatter keeps its date between calls, so tests either replace it or deliberately reuse
    // it.
    LineFormatter formatter_;
    std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kMessageBufferSize);
};

// host is a C string so that an empty host "" can be given; appName and the archive stem always
// take the fixture's defaults.
struct LineCase {
    const char* name;
    int32_t format;
    uint64_t timeMs;
    int32_t pri;
    std::string message;
    const char* host;
    std::string expected;
};

TEST_F(LineFormatTest, LinesFollowTheirPatterns) {
    // In every format the raw time is printed as a signed 64-bit value: ~0 shows as -1 and 1 << 63
    // as -9223372036854775808. Only the date part is held to its range. A format value that is
    // none of the three named ones, such as 7 or -1, gives a Simple line.
    const std::vector<LineCase> cases = {
        {"worked example tidebridge", Tidebridge, 1588769753123, 13, "link down", "collector7",
         "[fw01] [collector7] [10.1.2.3] [1588769753123] [] link down"},
        {"worked example syslog", Syslog5424, 1588769753123, 13, "link down", "collector7",
         "<13>1 2020-05-06T12:55:53.123Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"collector7\" "
         "lc.ctime=\"1588769753123\"] link down"},
        {"worked example simple", Simple, 1588769753123, 13, "link down", "collector7",
         "2020-05-06T12:55:53.123Z 10.1.2.3 fw01 - - link down"},
        {"milliseconds padded", Simple, 5, 13, "m", "h", "1970-01-01T00:00:00.005Z 10.1.2.3 fw01 - - m"},
        {"zero milliseconds", Syslog5424, 1588769753000, 13, "m", "h",
         "<13>1 2020-05-06T12:55:53.000Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"h\" lc.ctime=\"1588769753000\"] m"},
        {"trailing CR tidebridge", Tidebridge, 1, 13, "up\r", "h", "[fw01] [h] [10.1.2.3] [1] [] up\r"},
        {"trailing CR syslog", Syslog5424, 1, 13, "up\r", "h",
         "<13>1 1970-01-01T00:00:00.001Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"h\" lc.ctime=\"1\"] up\r"},
        {"trailing CR simple", Simple, 1, 13, "up\r", "h", "1970-01-01T00:00:00.001Z 10.1.2.3 fw01 - - up\r"},
        {"PRI above 7-bit range", Syslog5424, 0, 134, "m", "h",
         "<134>1 1970-01-01T00:00:00.000Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"h\" lc.ctime=\"0\"] m"},
        {"negative PRI", Syslog5424, 0, -2147483647 - 1, "m", "h",
         "<-2147483648>1 1970-01-01T00:00:00.000Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"h\" lc.ctime=\"0\"] m"},
        {"empty host tidebridge", Tidebridge, 1588769753123, 13, "link down", "",
         "[fw01] [] [10.1.2.3] [1588769753123] [] link down"},
        {"empty host syslog", Syslog5424, 1588769753123, 13, "link down", "",
         "<13>1 2020-05-06T12:55:53.123Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"\" lc.ctime=\"1588769753123\"] "
         "link down"},
        {"quotes and brackets tidebridge", Tidebridge, 7, 13, "a \"q\"] [x] \\", "h\"]",
         "[fw01] [h\"]] [10.1.2.3] [7] [] a \"q\"] [x] \\"},
        // The host is a parameter value: '"', '\\' and ']' escaped; the message is not.
        {"quotes and brackets syslog", Syslog5424, 7, 13, "a \"q\"] [x] \\", "h\"]",
         "<13>1 1970-01-01T00:00:00.007Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"h\\\"\\]\" lc.ctime=\"7\"] a \"q\"] "
         "[x] \\"},
        {"backslash in host syslog", Syslog5424, 7, 13, "m", "co\"ll]x\\y[",
         "<13>1 1970-01-01T00:00:00.007Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"co\\\"ll\\]x\\\\y[\" lc.ctime=\"7\"] m"},
        {"quotes and brackets simple", Simple, 7, 13, "a \"q\"] [x] \\", "h",
         "1970-01-01T00:00:00.007Z 10.1.2.3 fw01 - - a \"q\"] [x] \\"},
        {"other bytes unchanged", Simple, 7, 13, "\t\x01\x7f\xc3\xa9\xff%s%n", "h",
         "1970-01-01T00:00:00.007Z 10.1.2.3 fw01 - - \t\x01\x7f\xc3\xa9\xff%s%n"},
        {"empty message", Tidebridge, 7, 13, "", "h", "[fw01] [h] [10.1.2.3] [7] [] "},
        {"unknown format value is simple", 7, 1588769753123, 13, "link down", "h",
         "2020-05-06T12:55:53.123Z 10.1.2.3 fw01 - - link down"},
        {"negative format value is simple", -1, 1588769753123, 13, "link down", "h",
         "2020-05-06T12:55:53.123Z 10.1.2.3 fw01 - - link down"},
        // Outside 1970 .. 3000 the date shows the nearer end, the raw fields the value as read.
        {"negative time tidebridge", Tidebridge, ~uint64_t{0}, 13, "m", "h", "[fw01] [h] [10.1.2.3] [-1] [] m"},
        {"negative time syslog", Syslog5424, ~uint64_t{0}, 13, "m", "h",
         "<13>1 1970-01-01T00:00:00.000Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"h\" lc.ctime=\"-1\"] m"},
        {"most negative time", Syslog5424, uint64_t{1} << 63, 13, "m", "h",
         "<13>1 1970-01-01T00:00:00.000Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"h\" "
         "lc.ctime=\"-9223372036854775808\"] m"},
        {"last millisecond of 3000", Simple, 32535215999999, 13, "m", "h",
         "3000-12-31T23:59:59.999Z 10.1.2.3 fw01 - - m"},
        {"just after 3000", Syslog5424, 32535216000000, 13, "m", "h",
         "<13>1 3000-12-31T23:59:59.999Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"h\" lc.ctime=\"32535216000000\"] m"},
        {"largest positive time", Syslog5424, 9223372036854775807, 13, "m", "h",
         "<13>1 3000-12-31T23:59:59.999Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"h\" "
         "lc.ctime=\"9223372036854775807\"] m"},
    };
    for (const LineCase& c : cases) {
        // A fresh formatter each time, so no case leans on the date of the one before.
        formatter_ = LineFormatter();
        // The case name is streamed with the failure so that a mismatch names its row.
        EXPECT_EQ(Format(c.format, c.timeMs, c.message, c.pri, c.host), c.expected) << c.name;
    }
}

// Only the first 9 bytes of the text, "link down", may appear, even though a zero comes later.
TEST_F(LineFormatTest, MessageIsWrittenByItsLengthNotToAZero) {
    const char text[] = "link down and more";
    // The arguments in order are the buffer, format, time, pri, message, length, appName "fw01",
    // host "h" and archive stem "s".
    size_t length = formatter_.FormatLine(buffer_.get(), Tidebridge, 1, 13, text, 9, "fw01", "h", "s");
    EXPECT_EQ(std::string(buffer_.get(), length), "[fw01] [h] [s] [1] [] link down");
}

TEST_F(LineFormatTest, LongLinesAreCutTo16383Characters) {
    struct Prefix {
        int32_t format;
        // Each prefix is measured from the literal line, so it holds only for time 1588769753123
        // and the fixture's default host, appName and stem.
        size_t length;  // of the line before the message, with this fixture's values
    };
    const Prefix prefixes[] = {
        {Tidebridge, std::string("[fw01] [collector7] [10.1.2.3] [1588769753123] [] ").size()},
        {Syslog5424, std::string("<13>1 2020-05-06T12:55:53.123Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"collector7\" "
                                 "lc.ctime=\"1588769753123\"] ")
                         .size()},
        {Simple, std::string("2020-05-06T12:55:53.123Z 10.1.2.3 fw01 - - ").size()},
    };
    // The format's contract: a line holds at most 16,383 characters.
    constexpr size_t kLongest = 16383;
    for (const Prefix& p : prefixes) {
        // Just fitting, one over, and far over (a 20,000-character message).
        for (size_t messageLength : {kLongest - p.length, kLongest - p.length + 1, size_t{20000}}) {
            std::string message(messageLength, 'x');
            // The distinct first character makes a message that started one place early or late
            // fail the substring comparison.
            message[0] = 'A';
            std::string line = Format(p.format, 1588769753123, message);
            EXPECT_EQ(line.size(), std::min(p.length + messageLength, kLongest))
                << p.format << " " << messageLength;
            // The prefix stays whole and only the message's tail is dropped.
            EXPECT_EQ(line.substr(p.length), message.substr(0, line.size() - p.length));
        }
    }
}

// The steps go forwards and backwards within a second, across year ends and leap days, and to 2^31
// seconds. They include a century year that is a leap year and one that is not, and both ends of
// the clamped range, where ~0 reads as -1 and shows the epoch.
TEST_F(LineFormatTest, DateFollowsEveryChangeOfSecond) {
    struct Step {
        uint64_t timeMs;
        const char* date;
    };
    // One formatter through the whole list: each line must show its own
    // second, however the one before it differed.
    const Step steps[] = {
        {1588769753123, "2020-05-06T12:55:53.123"},
        {1588769753999, "2020-05-06T12:55:53.999"},
        {1588769754000, "2020-05-06T12:55:54.000"},
        {1588769753000, "2020-05-06T12:55:53.000"},  // backwards
        {1577836799999, "2019-12-31T23:59:59.999"},
        {1577836800000, "2020-01-01T00:00:00.000"},
        {1577836799000, "2019-12-31T23:59:59.000"},
        {1582934399000, "2020-02-28T23:59:59.000"},
        {1582934400000, "2020-02-29T00:00:00.000"},
        {1583020799500, "2020-02-29T23:59:59.500"},
        {1583020800000, "2020-03-01T00:00:00.000"},
        {951827696789, "2000-02-29T12:34:56.789"},
        {4107542399000, "2100-02-28T23:59:59.000"},
        {4107542400000, "2100-03-01T00:00:00.000"},
        {946684799000, "1999-12-31T23:59:59.000"},
        {2147483648000, "2038-01-19T03:14:08.000"},
        {32535215999000, "3000-12-31T23:59:59.000"},
        {32535216000000, "3000-12-31T23:59:59.999"},
        {32535215998999, "3000-12-31T23:59:58.999"},
        {0, "1970-01-01T00:00:00.000"},
        {~uint64_t{0}, "1970-01-01T00:00:00.000"},
        {86400000, "1970-01-02T00:00:00.000"},
        {1588769753123, "2020-05-06T12:55:53.123"},
    };
    for (const Step& s : steps) {
        // DateOf checks only the first 23 characters, the date up to the milliseconds.
        EXPECT_EQ(DateOf(s.timeMs), s.date) << s.timeMs;
    }
}

TEST_F(LineFormatTest, DateAgreesWithTheCLibrary) {
    // The fixed seed makes any failing time reproducible.
    std::mt19937_64 random(20200506);
    // The upper bound is the last millisecond shown as itself, so no drawn time hits the clamp,
    // which the C library would not apply.
    std::uniform_int_distribution<uint64_t> anyTime(0, 32535215999999);
    std::uniform_int_distribution<uint64_t> smallStep(0, 3000);
    uint64_t timeMs = 0;
    for (int i = 0; i < 200000; ++i) {
        // Alternate jumps anywhere with short steps, which mostly stay in the
        // cached second or move to the next one.
        timeMs = i % 2 == 0 ? anyTime(random) : std::min<uint64_t>(timeMs + smallStep(random), 32535215999999);
        time_t seconds = static_cast<time_t>(timeMs / 1000);
        struct tm fields;
        ASSERT_NE(gmtime_r(&seconds, &fields), nullptr);
        char date[64];
        // This builds the same 23 characters DateOf returns: strftime gives the date and time to
        // the second, and snprintf appends the three-digit millisecond.
        size_t used = strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &fields);
        std::snprintf(date + used, sizeof date - used, ".%03u", static_cast<unsigned>(timeMs % 1000));
        // ASSERT ends the loop at the first mismatch instead of reporting up to 200,000 failures.
        ASSERT_EQ(DateOf(timeMs), date) << timeMs;
    }
}

}  // namespace
}  // namespace zarn
