// Calendar arithmetic of the proleptic Gregorian calendar, in UTC: days
// counted from 1970-01-01 (negative before it) and the dates they fall on.
// Whole 400-year eras repeat exactly, so each conversion takes a handful of
// integer operations and no table or system call; the line formats use it on
// every new second. Below it, the texts of times and days built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarn {

struct CivilDate {
    int64_t year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
};

constexpr bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The number of days of `month` (1..12) in `year`.
constexpr int DaysInMonth(int64_t year, int month) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date (month 1..12, day 1..31).
constexpr int64_t DaysFromCivil(int64_t year, int month, int day) {
    // Years are counted from March, so that the leap day ends a year.
    const int64_t y = year - (month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yearOfEra = y - era * 400;                                                // 0..399
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;  // 0..365
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The date `days` days after 1970-01-01.
constexpr CivilDate CivilFromDays(int64_t days) {
    const int64_t z = days + 719468;  // days since 0000-03-01
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(z - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 = March
    CivilDate date;
    date.day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    date.month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    date.year = static_cast<int64_t>(yearOfEra) + era * 400 + (date.month <= 2 ? 1 : 0);
    return date;
}

struct CivilTime {
    CivilDate date;
    int hour = 0;    // 0..23
    int minute = 0;  // 0..59
    int second = 0;  // 0..59
};

// The UTC date and time of day `seconds` seconds after 1970-01-01T00:00:00
// (before it when negative).
constexpr CivilTime CivilTimeOf(int64_t seconds) {
    const int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    const int secondOfDay = static_cast<int>(seconds - days * 86400);
    CivilTime time;
    time.date = CivilFromDays(days);
    time.hour = secondOfDay / 3600;
    time.minute = secondOfDay / 60 % 60;
    time.second = secondOfDay % 60;
    return time;
}

// UTC seconds since 1970 as text after `pattern`, in which %Y (the year, at
// least four digits), %m, %d, %H, %M, %S (two digits each) and %% are
// replaced and every other character is kept: "%Y-%m-%dT%H:%M:%SZ".
std::string UtcText(int64_t utcSeconds, std::string_view pattern);
// The same into `out` without allocating: at most `room` - 1 characters and a
// terminating zero (room >= 1); returns the number of characters.
size_t PutUtcText(int64_t utcSeconds, std::string_view pattern, char* out, size_t room);

// "YYYYMMDD" of a day that exists: exactly eight digits, a month 1..12 and a
// day within that month. False, with `date` untouched, for anything else.
bool ParseCalendarDay(std::string_view text, CivilDate& date);

// Reads a decimal integer as the C library's atoi does: leading white space,
// one sign, digits up to the first non-digit; no digits give 0. Beyond the
// range of int32_t it saturates.
int32_t ReadDecimal(const std::string& text);

// The dialog's reading of a day: "YYYYMMDD", exactly 8 characters, each field
// read by ReadDecimal, year >= 1970, month 1..12, day 1..31; a day past the
// month's end rolls into the next month. Gives the local midnight of that
// day in seconds since 1970 (the platform decides daylight saving). False
// when not accepted.
bool ParseDay(const std::string& text, int64_t& localMidnight);

// The run bounds of a picked instant: the UTC midnight that starts its UTC
// day, and the UTC midnight after it.
int64_t StartBoundOf(int64_t instant);
int64_t EndBoundOf(int64_t instant);

// An ISO 8601 instant: a date, optionally a time to minutes, seconds and up to
// three decimals, optionally "Z" or an offset; without one, local time. False
// with `error` set for anything else or a date or time that does not exist.
bool ParseIsoTime(const std::string& text, int64_t& utcMs, std::string& error);
// "2024-01-06T09:00:00.250Z".
std::string IsoUtcText(int64_t utcMs);

}  // namespace zarn
