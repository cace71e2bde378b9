#include "platform/civiltime.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(DaysInMonth(2000, 2), 29);
    EXPECT_EQ(DaysInMonth(1900, 2), 28);
    EXPECT_EQ(DaysInMonth(2024, 2), 29);
    EXPECT_EQ(DaysInMonth(2023, 2), 28);
}

}  // namespace
}  // namespace zarn
