/*
 * Turns UTC seconds and milliseconds into text and reads days and ISO 8601 times back, building on
 * the calendar arithmetic of the header. PutUtcText expands a pattern through CivilTimeOf and
 * PutNumber into a caller's buffer, and UtcText and IsoUtcText wrap it. ParseCalendarDay and
 * ParseIsoTime check fields read by ParseDigits against DaysInMonth. ParseDay and the branch of
 * ParseIsoTime without a zone leave local time to mktime.
 */
#include "platform/civiltime.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace zarn {

namespace {

// Appends `value` with at least `width` digits, a minus sign in front of a
// negative one.
void PutNumber(char* out, size_t room, size_t& used, int64_t value, int width) {
    // Filled from the last digit backwards and copied out reversed: -7 with width 2 becomes '7',
    // '0', '-' and is written as "-07".
    char digits[24];
    int n = 0;
    // Negating in unsigned arithmetic keeps the magnitude of INT64_MIN, which has no positive
    // int64_t.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (n < width) digits[n++] = '0';
    // The sign is added after the padding, so the zeros sit between it and the digits.
    if (value < 0) digits[n++] = '-';
    while (n > 0 && used + 1 < room) out[used++] = digits[--n];
}

// Reads exactly `count` decimal digits at `at`. False when the text is too short or a character is
// not a digit; `value` may then hold the digits read so far.
bool ParseDigits(std::string_view text, size_t at, size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

size_t PutUtcText(int64_t utcSeconds, std::string_view pattern, char* out, size_t room) {
    const CivilTime time = CivilTimeOf(utcSeconds);
    size_t used = 0;
    // The test `used + 1 < room` keeps a place for the terminator before every write.
    for (size_t i = 0; i < pattern.size() && used + 1 < room; ++i) {
        // A lone '%' at the very end is copied as it stands.
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out[used++] = pattern[i];
            continue;
        }
        switch (pattern[++i]) {
            case 'Y': PutNumber(out, room, used, time.date.year, 4); break;
            case 'm': PutNumber(out, room, used, time.date.month, 2); break;
            case 'd': PutNumber(out, room, used, time.date.day, 2); break;
            case 'H': PutNumber(out, room, used, time.hour, 2); break;
            case 'M': PutNumber(out, room, used, time.minute, 2); break;
            case 'S': PutNumber(out, room, used, time.second, 2); break;
            case '%': out[used++] = '%'; break;
            // An unknown directive is kept whole, so "%q" stays "%q"; its second character is
            // written only when it still fits.
            default:
                out[used++] = '%';
                if (used + 1 < room) out[used++] = pattern[i];
        }
    }
    out[used] = '\0';
    return used;
}

std::string UtcText(int64_t utcSeconds, std::string_view pattern) {
    // Every field is at most 20 characters (a year of an int64_t with its sign).
    std::string text(pattern.size() * 10 + 1, '\0');
    // The buffer is sized for the worst case and then cut back to the characters actually written.
    text.resize(PutUtcText(utcSeconds, pattern, text.data(), text.size()));
    return text;
}

bool ParseCalendarDay(std::string_view text, CivilDate& date) {
    int year = 0, month = 0, day = 0;
    // The length check comes first, so each ParseDigits call reads inside the text. "20240230"
    // fails at the day test, because 2024's February has 29 days.
    if (text.size() != 8 || !ParseDigits(text, 0, 4, year) || !ParseDigits(text, 4, 2, month) ||
        !ParseDigits(text, 6, 2, day) || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        return false;
    date.year = year;
    date.month = month;
    date.day = day;
    return true;
}

int32_t ReadDecimal(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Once `value` passes INT32_MAX it stops growing. The largest it can reach is ten times
        // INT32_MAX plus 9, so a long run of digits cannot overflow the int64_t.
        if (value <= INT32_MAX) value = value * 10 + (text[i] - '0');  // saturates below
    }
    // "  -3000000000" reads 3000000000, is negated and is clamped to INT32_MIN; "+12ab" gives 12.
    value = negative ? -value : value;
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    return static_cast<int32_t>(value);
}

bool ParseDay(const std::string& text, int64_t& localMidnight) {
    if (text.size() != 8) return false;
    // Because ReadDecimal skips leading spaces, "2024 1 5" is accepted as 2024, 1 and 5, while a
    // field such as "-1" fails the range test below.
    int32_t year = ReadDecimal(text.substr(0, 4));
    int32_t month = ReadDecimal(text.substr(4, 2));
    int32_t day = ReadDecimal(text.substr(6, 2));
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31) return false;
    // The value-initialised fields leave hour, minute and second at zero, which gives midnight.
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_isdst = -1;  // the platform decides daylight saving
    // mktime normalises an overlong day: 20230231 gives the local midnight of 2023-03-03.
    time_t t = std::mktime(&fields);
    if (t == static_cast<time_t>(-1)) return false;
    localMidnight = static_cast<int64_t>(t);
    return true;
}

// 90000 gives 86400 here and 172800 from EndBoundOf. An instant exactly at midnight, such as
// 86400, starts its own day.
int64_t StartBoundOf(int64_t instant) { return instant / 86400 * 86400; }
int64_t EndBoundOf(int64_t instant) { return (instant / 86400 + 1) * 86400; }

bool ParseIsoTime(const std::string& text, int64_t& utcMs, std::string& error) {
    // Every rejection returns through this lambda, which puts the quoted text and the reason into
    // `error`.
    auto refuse = [&](const char* why) {
        error = "'" + text + "' is not " + why;
        return false;
    };
    const char* kForm = "an ISO 8601 time (YYYY-MM-DD[THH:MM[:SS[.mmm]]][Z|+HH:MM])";
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    // The size test comes before text[4] and text[7] are read; the first ParseDigits call has
    // already checked that the four year characters exist.
    if (!ParseDigits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !ParseDigits(text, 5, 2, month) ||
        text[7] != '-' || !ParseDigits(text, 8, 2, day))
        return refuse(kForm);
    if (year < 1970) return refuse("a time from 1970 on");
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return refuse("a date that exists");
    size_t at = 10;
    bool hasTime = false;
    // Only 'T', 't' or a space starts a time. Any other character after the date reaches the zone
    // check below and is refused there, because no time was given.
    if (at < text.size() && (text[at] == 'T' || text[at] == 't' || text[at] == ' ')) {
        hasTime = true;
        // The test `at + 3 >= text.size()` guards the read of the ':' after the hour.
        if (!ParseDigits(text, at + 1, 2, hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !ParseDigits(text, at + 4, 2, minute))
            return refuse(kForm);
        at += 6;
        if (at < text.size() && text[at] == ':') {
            if (!ParseDigits(text, at + 1, 2, second)) return refuse(kForm);
            at += 3;
            if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
                size_t digits = 0;
                ++at;
                while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
                    if (++digits > 3) return refuse("a time to the millisecond (at most three decimals)");
                    millis = millis * 10 + (text[at++] - '0');
                }
                if (digits == 0) return refuse(kForm);
                // Pads to milliseconds: ".25" reads 25 over two digits and becomes 250, and ".5"
                // becomes 500.
                for (size_t d = digits; d < 3; ++d) millis *= 10;
            }
        }
        // The ranges are checked only after every field is read, so "T24:00" fails here and not as
        // a malformed text.
        if (hour > 23 || minute > 59 || second > 59) return refuse("a time that exists");
    }
    bool hasZone = false;
    int offsetMinutes = 0;
    if (at < text.size()) {
        if (!hasTime) return refuse(kForm);
        char sign = text[at];
        if ((sign == 'Z' || sign == 'z') && at + 1 == text.size()) {
            hasZone = true;
        } else if (sign == '+' || sign == '-') {
            int oh = 0, om = 0;
            std::string zone = text.substr(at + 1);
            // The accepted forms are HH, HHMM and HH:MM; "+0530" and "+05:30" both give 330
            // minutes.
            bool ok = (zone.size() == 2 && ParseDigits(zone, 0, 2, oh)) ||
                      (zone.size() == 4 && ParseDigits(zone, 0, 2, oh) && ParseDigits(zone, 2, 2, om)) ||
                      (zone.size() == 5 && zone[2] == ':' && ParseDigits(zone, 0, 2, oh) && ParseDigits(zone, 3, 2, om));
            if (!ok || oh > 23 || om > 59) return refuse(kForm);
            // This is subtracted below, so "12:00+05:30" lands at 06:30 UTC.
            offsetMinutes = (oh * 60 + om) * (sign == '-' ? -1 : 1);
            hasZone = true;
        } else {
            return refuse(kForm);
        }
    }
    int64_t seconds = 0;
    if (hasZone) {
        // 1970-01-02T00:00Z gives DaysFromCivil 1, which is 86400 seconds.
        seconds = ((DaysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60 + second - offsetMinutes * 60;
    } else {
        struct tm fields {};
        fields.tm_year = year - 1900;
        fields.tm_mon = month - 1;
        fields.tm_mday = day;
        fields.tm_hour = hour;
        fields.tm_min = minute;
        fields.tm_sec = second;
        fields.tm_isdst = -1;
        // Read once as standard time and once as daylight saving time: a
        // reading that comes back moved does not exist (the hour skipped by
        // a clock change); two that both hold name the hour that occurs twice.
        int64_t readings[2] = {0, 0};
        int held = 0;
        for (int dst : {0, 1}) {
            struct tm reading = fields;
            reading.tm_isdst = dst;
            // With tm_isdst forced, mktime normalises a reading that does not exist. The tests of
            // tm_isdst, the day, the hour and the minute reject any reading it moved.
            time_t local = std::mktime(&reading);
            if (local == static_cast<time_t>(-1) || reading.tm_isdst != dst || reading.tm_mday != day ||
                reading.tm_hour != hour || reading.tm_min != minute)
                continue;
            // A second reading equal to the first is not stored, so `held` reaches 2 only for two
            // different instants.
            if (held == 0 || readings[0] != static_cast<int64_t>(local)) readings[held++] = static_cast<int64_t>(local);
        }
        if (held == 0) return refuse("a local time that exists");
        if (held == 2) {
            // Both candidates are reported with the same milliseconds, the earlier one first.
            int64_t first = std::min(readings[0], readings[1]) * 1000 + millis;
            int64_t second = std::max(readings[0], readings[1]) * 1000 + millis;
            error = "'" + text + "' is a local time that occurs twice (at " + IsoUtcText(first) + " and at " +
                    IsoUtcText(second) + "); give it with its offset or Z";
            return false;
        }
        seconds = readings[0];
    }
    // The milliseconds are added after the seconds, whichever branch produced them.
    utcMs = seconds * 1000 + millis;
    return true;
}

std::string IsoUtcText(int64_t utcMs) {
    // Rounds down for negative values: -1 gives seconds -1 and millis 999, which prints as
    // "1969-12-31T23:59:59.999Z".
    const int64_t seconds = utcMs >= 0 ? utcMs / 1000 : (utcMs - 999) / 1000;
    const int millis = static_cast<int>(utcMs - seconds * 1000);
    char buffer[64];
    size_t n = PutUtcText(seconds, "%Y-%m-%dT%H:%M:%S.", buffer, sizeof buffer);
    // Appended right after the '.' that PutUtcText wrote; "%03d" turns 5 into "005".
    std::snprintf(buffer + n, sizeof buffer - n, "%03dZ", millis);
    return buffer;
}

}  // namespace zarn
