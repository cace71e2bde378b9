// The dialog's command line, and its readings of a day and of a number that
// the headless exporter shares.
#include "ui/commandline.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <optional>

#include "platform/civiltime.h"

namespace zarn {
namespace {

// Parses the arguments after a program name.
struct Parsed {
    CommandLineOptions options;
    int count = 0;
    // Prepends a program name so the given arguments sit where main's argv would put them, then
    // keeps ParseCommandLine's result, which these tests show is the number of distinct options
    // stored.
    explicit Parsed(std::initializer_list<const char*> args) {
        std::vector<const char*> argv = {"ZARNExportUtility"};
        argv.insert(argv.end(), args.begin(), args.end());
        count = options.ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    }
};

using Values = std::vector<std::string>;

// A dash opens an option unless nothing follows it or a digit follows it, so "-5" and "-0abc" are
// values while "--" and "-x=y" are options.
TEST(CommandLineOptions, OptionTokensAndValues) {
    struct Case {
        const char* argument;
        bool token;
    };
    const Case cases[] = {
        {"-input", true}, {"-x=y", true}, {"-?", true}, {"--", true}, {"-", false},
        {"-5", false},    {"-0abc", false}, {"", false}, {"plain", false}, {"5", false},
    };
    for (const Case& c : cases) EXPECT_EQ(CommandLineOptions::IsOptionToken(c.argument), c.token) << c.argument;
    // A null argument is never an option.
    EXPECT_FALSE(CommandLineOptions::IsOptionToken(nullptr));
}

TEST(CommandLineOptions, NoArgumentsGiveNoOptions) {
    // With no arguments nothing is stored, and an absent option reads as an empty string.
    Parsed p({});
    EXPECT_EQ(p.count, 0);
    EXPECT_FALSE(p.options.HasOption("-input"));
    EXPECT_EQ(p.options.GetOptionValue("-input"), "");
}

TEST(CommandLineOptions, ValuesFollowTheirOption) {
    Parsed p({"-input", "/data", "-threads", "-5", "-regex", "-", "-export", "-exit"});
    // Five options are counted: -input, -threads, -regex, -export and -exit; "-5" and "-" are
    // taken as values.
    EXPECT_EQ(p.count, 5);
    EXPECT_EQ(p.options.GetOptionValue("-input"), "/data");
    // A dash followed by a digit, or a lone dash, is a value, not an option.
    EXPECT_EQ(p.options.GetOptionValue("-threads"), "-5");
    EXPECT_EQ(p.options.GetOptionValue("-regex"), "-");
    EXPECT_TRUE(p.options.HasOption("-export"));
    // -export is followed directly by -exit, so it is present with an empty value list.
    EXPECT_EQ(p.options.GetOptionValues("-export"), Values{});
    EXPECT_TRUE(p.options.HasOption("-exit"));
    EXPECT_FALSE(p.options.HasOption("-5"));
}

TEST(CommandLineOptions, OptionDirectlyFollowedByAnotherHasNoValue) {
    // -input is directly followed by another option and -regex by the option token "-abc", so both
    // have no value.
    Parsed p({"-input", "-output", "/out", "-regex", "-abc"});
    EXPECT_TRUE(p.options.HasOption("-input"));
    EXPECT_EQ(p.options.GetOptionValue("-input"), "");
    EXPECT_EQ(p.options.GetOptionValue("-output"), "/out");
    EXPECT_EQ(p.options.GetOptionValue("-regex"), "");
    // The dash word becomes an option of its own.
    EXPECT_TRUE(p.options.HasOption("-abc"));
    EXPECT_EQ(p.options.GetOptionValue("-absent"), "");
}

TEST(CommandLineOptions, EmptyArgumentIsConsumedButNotStored) {
    // Both empty strings are taken in the value position, but neither is stored, so the count is 2
    // and -input's list stays empty.
    Parsed p({"-input", "", "-output", ""});
    EXPECT_EQ(p.count, 2);
    EXPECT_TRUE(p.options.HasOption("-input"));
    EXPECT_EQ(p.options.GetOptionValues("-input"), Values{});
    // A plain argument after the empty value becomes the option's first value.
    Parsed q({"-input", "", "later"});
    EXPECT_EQ(q.options.GetOptionValue("-input"), "later");
}

TEST(CommandLineOptions, FirstOccurrenceWins) {
    Parsed p({"-input", "A", "-output", "/out", "-input", "B"});
    // The repeated -input adds no option, so the count stays 2, and B is not added to the first
    // list.
    EXPECT_EQ(p.count, 2);
    EXPECT_EQ(p.options.GetOptionValue("-input"), "A");
    EXPECT_EQ(p.options.GetOptionValues("-input"), Values{"A"});
}

TEST(CommandLineOptions, PlainArgumentsJoinTheCurrentOption) {
    // Traced: "stray" and "other" come before any option and are skipped; -input collects A,
    // second and third; -clean collects x; the second -input drops B, and "after" goes back onto
    // the first -input's list.
    Parsed p({"stray", "other", "-input", "A", "second", "third", "-clean", "x", "-input", "B", "after"});
    EXPECT_EQ(p.count, 2);
    // Arguments before the first option are ignored.
    EXPECT_FALSE(p.options.HasOption("stray"));
    EXPECT_EQ(p.options.GetOptionValue("-input"), "A");
    // After the repeated -input, "after" joins the first -input's list; B is dropped.
    EXPECT_EQ(p.options.GetOptionValues("-input"), (Values{"A", "second", "third", "after"}));
    EXPECT_EQ(p.options.GetOptionValues("-clean"), Values{"x"});
}

TEST(CommandLineOptions, EqualsFormIsATokenOfItsOwn) {
    // The whole "-input=/data" is the option's name; nothing splits it at the '='.
    Parsed p({"-input=/data", "-output", "/out"});
    EXPECT_EQ(p.count, 2);
    EXPECT_TRUE(p.options.HasOption("-input=/data"));
    EXPECT_FALSE(p.options.HasOption("-input"));
    EXPECT_EQ(p.options.GetOptionValue("-input"), "");
}

TEST(CommandLineOptions, RepeatedValuesCollectEveryOccurrence) {
    // The third -device is followed directly by the fourth, so it adds nothing; the other three
    // -device occurrences each add their first value.
    Parsed p({"-device", "/d/10.0.0.1", "-input", "/data", "-device", "/d/10.0.0.2", "-device", "-device",
              "/d/10.0.0.3"});
    EXPECT_EQ(p.options.GetOptionValue("-device"), "/d/10.0.0.1");
    EXPECT_EQ(p.options.GetRepeatedValues("-device"), (Values{"/d/10.0.0.1", "/d/10.0.0.2", "/d/10.0.0.3"}));
    EXPECT_EQ(p.options.GetRepeatedValues("-input"), Values{"/data"});
    EXPECT_EQ(p.options.GetRepeatedValues("-absent"), Values{});
}

TEST(CommandLineOptions, ParsingAgainStartsAfresh) {
    CommandLineOptions options;
    const char* first[] = {"prog", "-input", "A", "-device", "D"};
    const char* second[] = {"prog", "-output", "B"};
    // The second parse clears both the options and the repeated values of the first, and returns
    // the count of the new line alone.
    options.ParseCommandLine(5, first);
    EXPECT_EQ(options.ParseCommandLine(3, second), 1);
    EXPECT_FALSE(options.HasOption("-input"));
    EXPECT_EQ(options.GetRepeatedValues("-device"), Values{});
    EXPECT_EQ(options.GetOptionValue("-output"), "B");
}

TEST(ReadDecimal, ReadsLikeAtoiAndSaturates) {
    struct Case {
        const char* text;
        int32_t value;
    };
    // Leading blanks are skipped and one sign is allowed, but only if a digit follows it;
    // out-of-range values clamp to INT32_MAX or INT32_MIN instead of wrapping.
    const Case cases[] = {
        {"12", 12},
        {" 12x", 12},
        {"\t\n 8", 8},
        {"+7", 7},
        {"-3", -3},
        {"", 0},
        {"abc", 0},
        {"- 5", 0},
        {"+-5", 0},
        {"0064", 64},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-99999999999999999999999", INT32_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadDecimal(c.text), c.value) << '"' << c.text << '"';
}

// Sets TZ for one test and restores it afterwards.
class TimeZone {
public:
    // The old TZ is copied before setenv replaces it, so the destructor can put it back; tzset
    // makes mktime see the new zone.
    explicit TimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TimeZone() {
        // If TZ was unset at the start it is unset again, rather than left as an empty string.
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

int64_t LocalMidnight(int year, int month, int day) {
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    // With tm_isdst -1, mktime decides for itself whether daylight saving applies; it also
    // normalizes day numbers beyond the month's end.
    fields.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&fields));
}

TEST(ParseDay, RefusesWhatIsNotAnAcceptedDay) {
    // Accepted text is exactly eight characters, read as a year of four and a month and a day of
    // two each; the year must be 1970 or later, the month 1 to 12 and the day 1 to 31.
    const char* refused[] = {
        "2020021",   // 7 characters
        "202002011", // 9 characters
        "",
        "19691231",  // before 1970
        "20200001",  // month 0
        "20201301",  // month 13
        "20200100",  // day 0
        "20200132",  // day 32
        "abcdefgh",  // no digits: year 0
        "2020ab01",
    };
    for (const char* text : refused) {
        int64_t day = 12345;
        EXPECT_FALSE(ParseDay(text, day)) << '"' << text << '"';
    }
}

TEST(ParseDay, GivesTheLocalMidnight) {
    // With zero offset, local midnight is a UTC midnight: 1583107200 = 18323 days × 86400.
    TimeZone tz("UTC0");
    int64_t day = 0;
    ASSERT_TRUE(ParseDay("20200302", day));
    EXPECT_EQ(day, 1583107200);
    ASSERT_TRUE(ParseDay("19700101", day));
    EXPECT_EQ(day, 0);
    // 31 February rolls into March.
    ASSERT_TRUE(ParseDay("20200231", day));
    EXPECT_EQ(day, LocalMidnight(2020, 3, 2));
    EXPECT_EQ(day, 1583107200);
    // Each field is read as a decimal with leading blanks and a sign allowed.
    ASSERT_TRUE(ParseDay("2020 1+5", day));
    EXPECT_EQ(day, LocalMidnight(2020, 1, 5));
}

TEST(ParseDay, DaylightSavingIsThePlatformsChoice) {
    // US Eastern rules, written out so that no zone database is needed.
    TimeZone tz("EST5EDT,M3.2.0,M11.1.0");
    int64_t day = 0;
    ASSERT_TRUE(ParseDay("20200115", day));
    // In winter, local midnight falls 5 × 3600 seconds after the UTC midnight 1579046400.
    EXPECT_EQ(day, 1579046400 + 5 * 3600);  // EST
    ASSERT_TRUE(ParseDay("20200701", day));
    EXPECT_EQ(day, 1593561600 + 4 * 3600);  // EDT
    ASSERT_TRUE(ParseDay("20200231", day));
    EXPECT_EQ(day, LocalMidnight(2020, 3, 2));
}

TEST(RunBounds, AreUtcMidnightsOneDayApart) {
    struct Case {
        int64_t instant;
        int64_t start;
    };
    // StartBoundOf rounds down to a multiple of 86400, and EndBoundOf is always one day later; for
    // example, 1583107200 − 3600 rounds to 1583020800.
    const Case cases[] = {
        {1583107200, 1583107200},           // a UTC midnight itself
        {1583107200 + 18000, 1583107200},   // local midnight west of UTC
        {1583107200 - 3600, 1583020800},    // local midnight east of UTC: the previous UTC day
        {1583107200 + 86399, 1583107200},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StartBoundOf(c.instant), c.start) << c.instant;
        EXPECT_EQ(EndBoundOf(c.instant), c.start + 86400) << c.instant;
        EXPECT_EQ(StartBoundOf(c.instant) % 86400, 0);
    }
}

}  // namespace
}  // namespace zarn
