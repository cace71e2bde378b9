/*
 * These tests cover the calendar conversions between dates and days since 1970-01-01, checked
 * against fixed dates, the C library and each other. DaysInMonth is checked both directly and
 * through its month lengths. They also cover the formatting of seconds and milliseconds since 1970
 * with a small percent pattern language, including cut-off output in a short buffer. Last, they
 * check the parsing of eight-digit calendar days, which must exist in the calendar and leave the
 * output untouched when rejected.
 */
#include "platform/civiltime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

namespace zarn {
namespace {

TEST(CivilTime, KnownDates) {
    struct Case {
        int64_t year;
        int month;
        int day;
        int64_t days;
    };
    // Take 2000-02-29 = 11016. From 1970 to 2000 is 30 years, with 7 leap days (1972 through
    // 1996), so 2000-01-01 is day 10957. Adding January's 31 days and 28 more gives 11016. Day 0
    // is 1970-01-01, so 1969-12-31 is -1.
    const Case cases[] = {
        {1970, 1, 1, 0},          {1969, 12, 31, -1},     {2000, 2, 29, 11016},  {2000, 3, 1, 11017},
        {2100, 3, 1, 47541},      {1600, 1, 1, -135140},  {0, 3, 1, -719468},    {-1, 12, 31, -719529},
        {3000, 12, 31, 376564},   {1900, 2, 28, -25509},  {1900, 3, 1, -25508},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
        EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days);
        const CivilDate date = CivilFromDays(c.days);
        EXPECT_EQ(date.year, c.year);
        EXPECT_EQ(date.month, c.month);
        EXPECT_EQ(date.day, c.day);
    }
}

// Every day of the years the line formats write agrees with the C library.
TEST(CivilTime, AgreesWithTheCLibraryFrom1970To3000) {
    // Each day is turned into midnight of that day in seconds, and the loop runs through
    // 3000-12-31, which the table above puts at day 376564. ASSERT stops at the first day that
    // disagrees instead of reporting thousands.
    for (int64_t days = 0; days <= DaysFromCivil(3000, 12, 31); ++days) {
        const time_t t = static_cast<time_t>(days * 86400);
        struct tm fields {};
        ASSERT_NE(gmtime_r(&t, &fields), nullptr) << days;
        const CivilDate date = CivilFromDays(days);
        ASSERT_EQ(date.year, fields.tm_year + 1900) << days;
        ASSERT_EQ(date.month, fields.tm_mon + 1) << days;
        ASSERT_EQ(date.day, fields.tm_mday) << days;
    }
}

// Both ways agree, and months have the lengths DaysInMonth gives, across
// several 400-year eras on both sides of year 0.
TEST(CivilTime, RoundTripsAndMonthLengthsAcrossEras) {
    // expected grows by each month's length, so every month's first day is checked against a
    // running sum rather than against the converter alone. The years -1200 to 2800 span ten
    // 400-year eras.
    int64_t expected = DaysFromCivil(-1200, 1, 1);
    for (int64_t year = -1200; year <= 2800; ++year) {
        for (int month = 1; month <= 12; ++month) {
            ASSERT_EQ(DaysFromCivil(year, month, 1), expected) << year << "-" << month;
            const CivilDate last = CivilFromDays(expected + DaysInMonth(year, month) - 1);
            ASSERT_EQ(last.year, year);
            ASSERT_EQ(last.month, month);
            ASSERT_EQ(last.day, DaysInMonth(year, month));
            expected += DaysInMonth(year, month);
        }
    }
    // 2000 is divisible by 400, so it is a leap year. 1900 is divisible by 100 but not by 400, so
    // it is not.
    EXPECT_EQ(DaysInMonth(2000, 2), 29);
    EXPECT_EQ(DaysInMonth(1900, 2), 28);
    EXPECT_EQ(DaysInMonth(2024, 2), 29);
    EXPECT_EQ(DaysInMonth(2023, 2), 28);
}

TEST(UtcText, FieldsAndPatterns) {
    struct Case {
        int64_t seconds;
        const char* pattern;
        const char* text;
    };
    // -62167219200 is 0000-01-01. That is 719528 days before 1970: year 0 is a leap year, so its
    // March 1 at day -719468 is 60 days after its January 1. One second earlier falls in year -1,
    // which is printed with a sign and four digits. 253402300800 shows %Y widening past four
    // digits.
    const Case cases[] = {
        {0, "%Y-%m-%dT%H:%M:%SZ", "1970-01-01T00:00:00Z"},
        {1704531600, "%Y%m%dT%H%M%S", "20240106T090000"},
        {1704531659, "%Y%m%dT%H:%M:%S.000Z", "20240106T09:00:59.000Z"},
        {951868799, "%Y-%m-%d %H:%M:%S", "2000-02-29 23:59:59"},
        // Before 1970 the day and the time of day are counted downwards.
        {-1, "%Y-%m-%dT%H:%M:%S", "1969-12-31T23:59:59"},
        {-86400, "%Y-%m-%dT%H:%M:%S", "1969-12-31T00:00:00"},
        {-62135596800, "%Y-%m-%d", "0001-01-01"},
        {-62167219201, "%Y-%m-%dT%H:%M:%S", "-0001-12-31T23:59:59"},
        {253402300799, "%Y-%m-%dT%H:%M:%S", "9999-12-31T23:59:59"},
        {253402300800, "%Y-%m-%d", "10000-01-01"},
        // %% is a percent sign; an unknown or a last % stays as it is.
        {0, "100%% %q %", "100% %q %"},
        {0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " " << c.pattern);
        EXPECT_EQ(UtcText(c.seconds, c.pattern), c.text);
    }
}

// "2024-01-06" needs 11 bytes with its terminator, but only 8 are given. The output is cut to 7
// characters plus the terminator, and the return value counts the characters without the
// terminator.
TEST(UtcText, StopsAtTheRoomGiven) {
    char out[8];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(PutUtcText(1704531600, "%Y-%m-%d", out, sizeof out), 7u);
    EXPECT_STREQ(out, "2024-01");
    // A one-byte buffer has room only for the terminator, so nothing is written and 0 is returned.
    char one[1] = {'x'};
    EXPECT_EQ(PutUtcText(0, "%Y", one, sizeof one), 0u);
    EXPECT_EQ(one[0], '\0');
}

TEST(IsoUtcText, MillisecondsBeforeAndAfter1970) {
    // 1704531600 seconds is 2024-01-06T09:00:00 per the table above, and the last three digits are
    // milliseconds. -1 ms must land at .999 of the previous second, so milliseconds are split off
    // rounding downwards, not towards zero.
    EXPECT_EQ(IsoUtcText(1704531600250), "2024-01-06T09:00:00.250Z");
    EXPECT_EQ(IsoUtcText(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(IsoUtcText(-1), "1969-12-31T23:59:59.999Z");
}

TEST(ParseCalendarDay, TakesOnlyDaysThatExist) {
    struct Case {
        const char* text;
        bool accepted;
        int64_t year = 0;
        int month = 0;
        int day = 0;
    };
    const Case cases[] = {
        {"20240106", true, 2024, 1, 6},
        {"20240229", true, 2024, 2, 29},
        {"00010101", true, 1, 1, 1},
        {"19691231", true, 1969, 12, 31},
        {"20230229", false},  // not a leap year
        {"21000229", false},
        {"20240431", false},
        {"20240001", false},
        {"20241301", false},
        {"20240100", false},
        {"2024010", false},
        {"202401061", false},
        {"2024 106", false},
        {"+2024016", false},
        {"2024-1-6", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The date starts as 1234-05-06, so a rejected text can be shown to leave it as it was.
        CivilDate date{1234, 5, 6};
        ASSERT_EQ(ParseCalendarDay(c.text, date), c.accepted);
        const CivilDate expected = c.accepted ? CivilDate{c.year, c.month, c.day} : CivilDate{1234, 5, 6};
        EXPECT_EQ(date.year, expected.year);
        EXPECT_EQ(date.month, expected.month);
        EXPECT_EQ(date.day, expected.day);
    }
}

}  // namespace
}  // namespace zarn
