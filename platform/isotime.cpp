/*
 * Reads an ISO 8601 date, with an optional time, fraction and zone, into milliseconds since the
 * Unix epoch in UTC, and writes such a count back as UTC text. Parsing moves one position through
 * the text: the fixed date fields, then an optional time introduced by 'T', 't' or a space, then
 * an optional 'Z' or numeric offset. With a zone, the instant is computed directly from the civil
 * date. Without one, mktime converts it as local time, and a local time that a clock change skips
 * or repeats is refused. IsoUtcText produces the output text and also names both instants of a
 * repeated local time in the error.
 */
#include "platform/isotime.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "platform/civiltime.h"

namespace zarn {

namespace {

// Reads exactly `count` decimal digits starting at `at` into `value`, so "2024-01-06" read at 0
// with count 4 gives 2024. It returns false when the text is too short or a character is not a
// digit, and `value` may then hold a partial number.
bool ParseDigits(const std::string& text, size_t at, size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

bool ParseIsoTime(const std::string& text, int64_t& utcMs, std::string& error) {
    auto refuse = [&](const char* why) {
        error = "'" + text + "' is not " + why;
        return false;
    };
    const char* kForm = "an ISO 8601 time (YYYY-MM-DD[THH:MM[:SS[.mmm]]][Z|+HH:MM])";
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    // ParseDigits checks its own bounds, so the year can be read before the length test. The test
    // for at least ten characters is what allows indexing text[4] and text[7].
    if (!ParseDigits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !ParseDigits(text, 5, 2, month) ||
        text[7] != '-' || !ParseDigits(text, 8, 2, day))
        return refuse(kForm);
    if (year < 1970) return refuse("a time from 1970 on");
    // The day is checked against DaysInMonth for this year and month, so a day past the month's
    // end is reported as a date that does not exist rather than as a format error.
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return refuse("a date that exists");
    size_t at = 10;
    bool hasTime = false;
    if (at < text.size() && (text[at] == 'T' || text[at] == 't' || text[at] == ' ')) {
        hasTime = true;
        // Hour digits sit at at+1 and at+2, the colon at at+3 and the minutes at at+4 and at+5.
        // For "2024-01-06T09:00", at is 10, the minutes end at 15, and at becomes 16, the text's
        // length.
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
                    // A fourth decimal is refused rather than truncated, so no digit of the input
                    // is ever dropped.
                    if (++digits > 3) return refuse("a time to the millisecond (at most three decimals)");
                    millis = millis * 10 + (text[at++] - '0');
                }
                if (digits == 0) return refuse(kForm);
                // A short fraction is scaled to milliseconds: ".25" gives two digits and 25, then
                // 250.
                for (size_t d = digits; d < 3; ++d) millis *= 10;
            }
        }
        // Ranges are checked only after every field is read, so a second of 60 is refused here
        // rather than as a format error.
        if (hour > 23 || minute > 59 || second > 59) return refuse("a time that exists");
    }
    bool hasZone = false;
    int offsetMinutes = 0;
    if (at < text.size()) {
        // Any text left after a bare date is refused, so a zone can only follow a time, and 'Z' is
        // accepted only as the last character.
        if (!hasTime) return refuse(kForm);
        char sign = text[at];
        if ((sign == 'Z' || sign == 'z') && at + 1 == text.size()) {
            hasZone = true;
        } else if (sign == '+' || sign == '-') {
            int oh = 0, om = 0;
            std::string zone = text.substr(at + 1);
            // The offset must fill the rest of the text as "HH", "HHMM" or "HH:MM". For example,
            // "-05:30" gives oh 5 and om 30, so offsetMinutes is -330.
            bool ok = (zone.size() == 2 && ParseDigits(zone, 0, 2, oh)) ||
                      (zone.size() == 4 && ParseDigits(zone, 0, 2, oh) && ParseDigits(zone, 2, 2, om)) ||
                      (zone.size() == 5 && zone[2] == ':' && ParseDigits(zone, 0, 2, oh) && ParseDigits(zone, 3, 2, om));
            if (!ok || oh > 23 || om > 59) return refuse(kForm);
            offsetMinutes = (oh * 60 + om) * (sign == '-' ? -1 : 1);
            hasZone = true;
        } else {
            return refuse(kForm);
        }
    }
    int64_t seconds = 0;
    if (hasZone) {
        // Subtracting the offset turns the written local time into UTC: 09:00+02:00 has
        // offsetMinutes 120, so 7200 s are taken off, giving 07:00Z.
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
            time_t local = std::mktime(&reading);
            // mktime normalises the fields. A reading is dropped when it fails, when mktime
            // settled on the other daylight flag, or when the day, hour or minute moved.
            if (local == static_cast<time_t>(-1) || reading.tm_isdst != dst || reading.tm_mday != day ||
                reading.tm_hour != hour || reading.tm_min != minute)
                continue;
            // A second reading is kept only if it gives a different instant. When both flags land
            // on the same instant, held stays 1. When the first flag failed, the second is stored
            // as the only reading.
            if (held == 0 || readings[0] != static_cast<int64_t>(local)) readings[held++] = static_cast<int64_t>(local);
        }
        if (held == 0) return refuse("a local time that exists");
        if (held == 2) {
            // Both candidates are reported earlier first, each with the parsed milliseconds, so
            // the caller can choose one by giving its offset.
            int64_t first = std::min(readings[0], readings[1]) * 1000 + millis;
            int64_t second = std::max(readings[0], readings[1]) * 1000 + millis;
            error = "'" + text + "' is a local time that occurs twice (at " + IsoUtcText(first) + " and at " +
                    IsoUtcText(second) + "); give it with its offset or Z";
            return false;
        }
        seconds = readings[0];
    }
    utcMs = seconds * 1000 + millis;
    return true;
}

std::string IsoUtcText(int64_t utcMs) {
    // Division is floored so that millis always stays within 0 to 999: -1 ms gives seconds -1 and
    // millis 999, which is the last millisecond before the epoch.
    int64_t seconds = utcMs >= 0 ? utcMs / 1000 : (utcMs - 999) / 1000;
    int millis = static_cast<int>(utcMs - seconds * 1000);
    time_t t = static_cast<time_t>(seconds);
    struct tm fields {};
    // gmtime_r breaks the seconds down in UTC, whatever the process's time zone is.
    gmtime_r(&t, &fields);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec, millis);
    return buffer;
}

}  // namespace zarn
